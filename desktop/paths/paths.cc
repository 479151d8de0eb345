/*
 * Builds the launcher's file layout from the environment. Resolve tries the candidate directories
 * in order, settles on the first that make_dirs accepts and hands it to under, which only joins
 * strings. The resulting Paths is plain data; its own directories are made once Ensure is called
 * on it.
 */
#include "desktop/paths/paths.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::desktop::paths {
namespace {

constexpr mode_t kDirMode = 0700;

// A variable's value, or nullopt when it is unset or empty (XDG treats both alike).
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The XDG configuration list, most personal first. Relative entries are invalid by the XDG rules
// and left out.
std::vector<std::string> config_candidates() {
  std::vector<std::string> out;
  // A relative XDG_CONFIG_HOME counts as unset, so HOME is tried; with neither, the list starts at
  // the XDG_CONFIG_DIRS entries.
  if (auto home = env("XDG_CONFIG_HOME"); home && path::is_abs(*home)) {
    out.push_back(*home);
  } else if (auto user = env("HOME")) {
    out.push_back(path::join(*user, ".config"));
  }
  // With XDG_CONFIG_DIRS set to /a:b:/c, /a and /c are added in that order and b is skipped.
  for (const std::string& dir : text::split(env("XDG_CONFIG_DIRS").value_or("/etc/xdg"), ":")) {
    if (path::is_abs(dir)) out.push_back(dir);
  }
  return out;
}

Paths under(const std::string& root) {
  Paths p;
  p.Root = root;
  p.Config = path::join(root, "desktop.yaml");
  p.Bin = path::join(root, "bin");
  p.Logs = path::join(root, "logs");
  p.LogFile = path::join(p.Logs, "desktop.log");
  p.UILog = path::join(p.Logs, "ui.log");
  p.Lock = path::join(root, ".lock");
  p.UILock = path::join(root, ".ui.lock");
  return p;
}

}  // namespace

std::string Paths::Binary() const {
  return path::join(Bin, "tessarune");
}

Result<void> Paths::Ensure() const {
  for (const std::string* dir : {&Root, &Bin, &Logs}) {
    if (auto r = fs::make_dirs(*dir, kDirMode); !r) return fail(wrapf(r.error(), "paths: create {}", *dir));
  }
  return ok();
}

Result<Paths> Resolve() {
  // Reported as the cause only when there is no candidate; otherwise the error of the last
  // directory tried replaces it.
  Error last("no configuration directory is known");
  for (const std::string& dir : config_candidates()) {
    auto made = fs::make_dirs(dir, kDirMode);
    if (made) return under(path::join(path::clean(dir), "tessarune-desktop"));
    last = made.error();
  }
  return fail(wrap("paths: resolve the config home", last));
}

}  // namespace tessarune::desktop::paths
