// Shared by the backend's tests: building backends, with or without ripgrep, and fake gates.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fsx/fsx.h"
#include "support/scoped_env.h"

namespace tessarune::fsx::test {

struct Options {
  std::vector<std::string> extra_roots;
  std::shared_ptr<const ConfigGate> gate;
  std::vector<std::string> shell;
  std::string shell_path_dir;
  CommandValidator validate;
  bool ripgrep = true;      // false: New runs with a PATH that holds no rg
  std::string tool_groups;  // where commands' process groups are recorded; "" for nowhere
};

inline std::shared_ptr<Local> make_local(const std::string& root, Options o = {}) {
  testing::ScopedEnv env;
  if (!o.ripgrep) env.set("PATH", "/nonexistent");
  auto l = New(root, o.extra_roots, o.shell, o.shell_path_dir, o.gate, o.validate, o.tool_groups);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? *l : nullptr;
}

// A configuration gate over a map, owning every path below its root.
class FakeGate : public ConfigGate {
 public:
  explicit FakeGate(std::string root) : root_(std::move(root)) {}
  bool OwnsPath(std::string_view p) const override { return p.starts_with(root_ + "/"); }
  Result<ConfigFile> ReadConfig(std::string_view p) const override {
    std::lock_guard lock(mu_);
    auto it = files_.find(std::string(p));
    if (it == files_.end()) return failf("no config file {}", p);
    return it->second;
  }
  Result<void> WriteConfig(std::string_view p, std::string_view content,
                           std::string_view base) const override {
    std::lock_guard lock(mu_);
    writes_.push_back({std::string(p), std::string(content), std::string(base)});
    auto& f = files_[std::string(p)];
    if (!base.empty() && base != f.revision) return failf("conflict: {} changed", p);
    f = ConfigFile{std::string(content), "rev" + std::to_string(writes_.size())};
    return ok();
  }
  void put(const std::string& p, std::string content, std::string revision) {
    files_[p] = ConfigFile{std::move(content), std::move(revision)};
  }
  struct Write {
    std::string path, content, base;
  };
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::string root_;
  mutable std::mutex mu_;
  mutable std::map<std::string, ConfigFile> files_;
  mutable std::vector<Write> writes_;
};

// The sanitizers' runtime makes pipes of its own to check memory, so it misreports once none are
// left: tests that use up the descriptors run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own"
#else
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() (void)0
#endif

// Uses up every free descriptor under a lowered limit, then gives back the given number.
class NoDescriptors {
 public:
  explicit NoDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    const auto open_fds = fs::list_dir("/proc/self/fd").value();
    for (const std::string& name : open_fds) highest = std::max(highest, std::stoi(name));
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~NoDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

}  // namespace tessarune::fsx::test
