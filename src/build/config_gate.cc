/*
 * Translates absolute paths below the configuration root into root-relative ones and passes the
 * reads and writes to the configuration service. newConfigGate fixes the root once; rel then
 * decides for all three operations, so a path OwnsPath turns down is refused by ReadConfig and
 * WriteConfig too.
 */
#include "build/config_gate.h"

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::build {

std::shared_ptr<const configGate> newConfigGate(std::shared_ptr<spec::Service> svc) {
  if (!svc) return nullptr;
  const std::string_view root = text::trim_space(svc->Root());
  if (root.empty()) return nullptr;
  auto abs = fs::absolute(root);
  if (!abs) return nullptr;
  auto real = path::real_path(*abs);
  // If symbolic links cannot be resolved, the plain absolute path serves as the root instead of
  // the gate being given up.
  return std::make_shared<const configGate>(std::move(svc), real ? *real : *abs);
}

Result<std::string> configGate::rel(std::string_view path) const {
  auto r = path::rel(root_, path);
  // The slash in "../" matters: with root /etc/app, /etc/x becomes ../x and is refused, while a
  // file named /etc/app/..x becomes ..x and is allowed.
  if (r && (*r == "." || *r == ".." || r->starts_with("../"))) {
    return failf("path {} is outside the configuration root {}", text::quote(path), text::quote(root_));
  }
  return r;
}

bool configGate::OwnsPath(std::string_view path) const {
  if (!svc_ || root_.empty()) return false;
  return rel(path).has_value();
}

Result<fsx::ConfigFile> configGate::ReadConfig(std::string_view path) const {
  const std::string r = TRY(rel(path));
  spec::FileContent file = TRY(svc_->ReadFile(r));
  // The service reports a missing file as success with an empty revision, so absence has to be
  // turned into an error here.
  if (file.Revision.empty()) return failf("failed to read file: {} does not exist", r);
  return fsx::ConfigFile{.content = std::move(file.Content), .revision = std::move(file.Revision)};
}

Result<void> configGate::WriteConfig(std::string_view path, std::string_view content,
                                     std::string_view base_revision) const {
  const std::string r = TRY(rel(path));
  TRY(svc_->Write(r, content, base_revision));
  return ok();
}

}  // namespace tessarune::build
