// Versions, the update check and the install of a newer server release.
#include <thread>

#include "base/text.h"
#include "desktop/app/core.h"
#include "desktop/dialog/dialog.h"
#include "process/process.h"

namespace tessarune::desktop::app {

Result<std::string> App::Core::versionOf(const std::string& server) const {
  auto [limited, cancel] = with_timeout(ctx, kVersionLimit);
  auto ran =
      TRY(process::run(limited, process::Spec{.argv = {server, "version"}, .in = process::Stdio::null}));
  if (!ran.status.exited() || ran.status.code != 0) return fail(Error(ran.status.text()));
  return std::string(text::trim_space(ran.out));
}

std::pair<std::string, std::string> App::Core::versions() {
  std::string server;
  {
    std::lock_guard lock(mu);
    server = bin;
  }
  std::string text = catalog().Text("version.unknown");
  if (!server.empty()) {
    if (auto v = versionOf(server)) text = *v;
  }
  return {std::string(Version), text};
}

std::string App::Core::runningVersion() {
  std::string server;
  {
    std::lock_guard lock(mu);
    server = bin.empty() ? paths.Binary() : bin;
  }
  auto v = versionOf(server);
  return v && !v->empty() ? *v : catalog().Text("version.unknown");
}

void App::Core::checkUpdate() {
  std::thread([core = shared_from_this()] { core->updateTessarune(core->ctx); }).detach();
}

void App::Core::updateTessarune(const Context& c) {
  if (!beginBusy()) return;
  checkForUpdate(c);
  endBusy();
}

void App::Core::checkForUpdate(const Context& c) {
  const std::string running = runningVersion();
  setState("state.checking", addr());
  setUpdateStatus("update.checking");
  auto latest = releases.Latest(c);
  if (!latest) {
    log.Printf("app: the release check failed: {}", latest.error());
    setState("status.running", addr());
    setUpdateStatus("update.failed");
    showError(latest.error());
    return;
  }
  const std::string& tag = latest->Tag;
  const auto have = release::ParseTag(running);
  const auto out = release::ParseTag(tag);
  // A running version that does not parse (unknown, a pre-release) is offered the release.
  const int order = have && out ? out->Compare(*have) : 1;
  const i18n::Catalog& cat = catalog();
  if (order < 0) {
    log.Printf("app: the running tessarune {} is newer than the release {}", running, tag);
    setState("status.running", addr());
    setUpdateStatus("update.localNewer", {running});
    dialog::ShowInfo(cat, cat.Format("message.localNewer", running, tag));
  } else if (order == 0) {
    log.Printf("app: tessarune {} is the newest release", tag);
    setState("status.running", addr());
    setUpdateStatus("update.latest", {tag});
    dialog::ShowInfo(cat, cat.Format("message.alreadyLatest", tag));
  } else {
    log.Printf("app: tessarune {} is out, {} is running", tag, running);
    setUpdateStatus("update.found", {tag});
    offerUpdate(c, tag, running);
  }
}

void App::Core::offerUpdate(const Context& c, const std::string& tag, const std::string& running) {
  const i18n::Catalog& cat = catalog();
  if (!dialog::ShowConfirm(cat, cat.Format("message.foundVersion", tag, running))) {
    log.Printf("app: the update to {} was declined", tag);
    setState("status.running", addr());
    setUpdateStatus("update.notApplied", {tag});
    return;
  }
  setState("state.updating", addr());
  setUpdateStatus("update.inProgress", {tag});
  if (auto installed = installTessarune(c, tag); !installed) {
    log.Printf("app: the update to {} failed: {}", tag, installed.error());
    setState("state.updateFailed", addr());
    setUpdateStatus("update.failedTag", {tag});
    showError(installed.error());
    return;
  }
  setState("status.running", addr());
  setUpdateStatus("update.done", {tag});
  log.Printf("app: tessarune is now {}", tag);
}

Result<void> App::Core::installTessarune(const Context& c, const std::string& tag) {
  // Discarded on every way out when it goes.
  binary::Staged staged = TRY(installer.Stage(c, tag));
  log.Printf("app: tessarune {} is downloaded and verified", tag);
  stopService();
  TRY(staged.Commit());
  log.Printf("app: tessarune {} is in place at {}", tag, installer.Target);
  config::Config copy;
  {
    std::lock_guard lock(mu);
    cfg.TessaruneVersion = tag;
    copy = cfg;
  }
  if (auto saved = config::Save(paths.Config, copy); !saved) {
    log.Printf("app: the config could not be written: {}", saved.error());
  }
  TRY(startService(c));
  openUI();
  if (auto v = currentView()) v->RefreshVersions();
  return ok();
}

}  // namespace tessarune::desktop::app
