// The settings routes: the configuration tree edited file by file through the configuration
// service, which owns the path rules, the revision check and the validation. A change is picked up
// by the configuration watcher; these routes reload nothing themselves.
#include "api/body.h"
#include "api/server.h"
#include "base/json_record.h"
#include "spec/write.h"

namespace tessarune::api {
namespace {

// The statuses of the service's refusals; any other kind is an internal error.
struct RefusalRow {
  std::string_view kind;
  int status;
};
constexpr RefusalRow kRefusals[] = {
    {spec::KindPathInvalid, 400},
    {spec::KindWriteConflict, 409},
    {spec::KindKeyFieldRetired, 400},
    {spec::KindWouldBreakMerge, 422},
};

// Answers a failure of the configuration service: a refusal with its own code and text, anything
// else (a failed file write) as 500 with the error logged.
void settingsFail(const Server& s, httpserver::Context& c, const Error& err) {
  const spec::WriteError* w = as<spec::WriteError>(err);
  if (w == nullptr) return s.v2FailInternal(c, err);
  for (const RefusalRow& row : kRefusals) {
    if (w->Kind != row.kind) continue;
    std::string text = w->Rel.empty() ? w->Message : w->Rel + ": " + w->Message;
    return s.v2Err(c, row.status, std::move(text), w->Kind, "", "", false, std::nullopt);
  }
  s.v2FailInternal(c, err);
}

void invalidBody(const Server& s, httpserver::Context& c) {
  s.v2Err(c, 400, "invalid body", "invalid_body", "", "", false, std::nullopt);
}

}  // namespace

spec::Service* Server::requireSettings(httpserver::Context& c) const {
  if (!cfgSvc_) {
    v2Err(c, 503, "config writing is not wired on this server", "config_unavailable", "", "", false,
          std::nullopt);
  }
  return cfgSvc_.get();
}

bool Server::watchEnabled() const {
  if (!cfgFn_) return false;
  const spec::ConfigPtr cfg = cfgFn_();
  return cfg && cfg->WatchEnabled();
}

void Server::settingsApplied(httpserver::Context& c, spec::Service& svc, const std::string& path,
                             const std::string& revision) const {
  const auto section = spec::ValidateReadPath(path);
  const bool hot = section && section->Hot();
  const bool applied = hot && watchEnabled();
  json::Ordered out{
      {"path", path}, {"revision", revision}, {"configVersion", svc.Fingerprint()}, {"applied", applied}};
  if (!applied) {
    out["requiresRestart"] = true;
    out["note"] = hot ? "hot reload is disabled; restart tessarune to apply"
                      : "this section is not hot-reloaded; restart tessarune to apply";
  }
  c.json(200, out);
}

void Server::v2SettingsManifest(httpserver::Context& c) {
  spec::Service* svc = requireSettings(c);
  if (svc == nullptr) return;
  const spec::ConfigPtr live = cfgFn_ ? cfgFn_() : nullptr;
  auto manifest = svc->Manifest(live.get());
  if (!manifest) return settingsFail(*this, c, manifest.error());
  c.json(200, json::Ordered(*manifest));
}

void Server::v2SettingsItem(httpserver::Context& c) {
  spec::Service* svc = requireSettings(c);
  if (svc == nullptr) return;
  const std::string path = c.query("path");
  const auto section = spec::ValidateReadPath(path);
  if (!section) return settingsFail(*this, c, section.error());
  auto file = svc->ReadFile(path);
  if (!file) return settingsFail(*this, c, file.error());
  json::Ordered out{{"path", path}, {"content", file->Content}, {"exists", !file->Revision.empty()}};
  json::put_nonempty(out, "revision", file->Revision);
  out["hot"] = section->Hot();
  c.json(200, out);
}

void Server::v2SettingsSave(httpserver::Context& c) {
  spec::Service* svc = requireSettings(c);
  if (svc == nullptr) return;
  std::string path, content, base;
  const auto body = readBody(c, "settingsWriteBody", [&](json::FieldReader& r) {
    r.get("path", path);
    r.get("content", content);
    r.get("baseRevision", base);
  });
  if (!body) return invalidBody(*this, c);
  if (auto gate = spec::ValidatePath(path); !gate) return settingsFail(*this, c, gate.error());
  auto written = svc->Write(path, content, base);
  if (!written) return settingsFail(*this, c, written.error());
  settingsApplied(c, *svc, path, written->Revision);
}

void Server::v2SettingsDelete(httpserver::Context& c) {
  spec::Service* svc = requireSettings(c);
  if (svc == nullptr) return;
  const std::string path = c.query("path");
  if (auto gate = spec::ValidatePath(path); !gate) return settingsFail(*this, c, gate.error());
  if (auto gone = svc->Delete(path); !gone) return settingsFail(*this, c, gone.error());
  settingsApplied(c, *svc, path, "");
}

void Server::v2SettingsValidate(httpserver::Context& c) {
  spec::Service* svc = requireSettings(c);
  if (svc == nullptr) return;
  std::string path, content;
  const auto body = readBody(c, "settingsValidateBody", [&](json::FieldReader& r) {
    r.get("path", path);
    r.get("content", content);
  });
  if (!body) return invalidBody(*this, c);
  // Only checked, never written: the read gate, so server/ files may be checked too.
  auto diagnostics = svc->Diagnostics(path, content, spec::Service::DraftGate::read);
  if (!diagnostics) return settingsFail(*this, c, diagnostics.error());
  c.json(200, json::Ordered(*diagnostics));
}

}  // namespace tessarune::api
