// The file backend's view of the configuration root: a file tool that reads or writes below it goes
// through the configuration service, so a write is checked, atomic and marked for the builder's
// reload exactly like a config_write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fsx/fsx.h"
#include "spec/service.h"

namespace tessarune::build {

class configGate final : public fsx::ConfigGate {
 public:
  // root: absolute, symbolic links resolved where they could be.
  configGate(std::shared_ptr<spec::Service> svc, std::string root)
      : svc_(std::move(svc)), root_(std::move(root)) {}

  // True for every absolute path lexically below the root; never for the root itself.
  bool OwnsPath(std::string_view path) const override;
  // A missing file is refused with "failed to read file: <rel> does not exist".
  Result<fsx::ConfigFile> ReadConfig(std::string_view path) const override;
  // The service's Write; only its error is kept.
  Result<void> WriteConfig(std::string_view path, std::string_view content,
                           std::string_view base_revision) const override;

  // path relative to the root; refuses a relative path and anything not strictly below the root
  // ("path %q is outside the configuration root %q").
  Result<std::string> rel(std::string_view path) const;

  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<spec::Service> svc_;
  std::string root_;
};

// None without a service, with a blank root, or when the root cannot be made absolute.
std::shared_ptr<const configGate> newConfigGate(std::shared_ptr<spec::Service> svc);

}  // namespace tessarune::build
