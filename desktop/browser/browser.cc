#include "desktop/browser/browser.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "process/process.h"

namespace tessarune::desktop::browser {
namespace {

// What is to be opened: an address, or else a directory.
struct Target {
  std::string url;
  std::string dir;
  const std::string& text() const { return url.empty() ? dir : url; }
};

// The path of the first of names found on PATH.
std::optional<std::string> first_existing(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto path = process::look_path(name)) return path;
  }
  return std::nullopt;
}

// Starts the program and lets it go: a kept child is reaped by a waiter of its own.
Result<void> run(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  process::Spec spec{.argv = std::move(args),
                     .in = process::Stdio::null,
                     .out = process::Stdio::inherit,
                     .err = process::Stdio::inherit,
                     .kept = true};
  if (auto child = process::Child::start(spec); !child) {
    return fail(wrapf(child.error(), "browser: start {}", program));
  }
  return ok();
}

Result<void> open(const Target& target) {
  const auto opener = first_existing({"xdg-open", "gio"});
  if (!opener) return failf("browser: neither xdg-open nor gio is installed, cannot open {}", target.text());
  if (opener->ends_with("/gio")) return run(*opener, {"open", target.text()});
  return run(*opener, {target.text()});
}

}  // namespace

Result<void> OpenURL(std::string_view url) {
  if (url.empty()) return failf("browser: the address is empty");
  return open(Target{.url = std::string(url)});
}

Result<void> OpenDir(std::string_view dir) {
  if (dir.empty()) return failf("browser: the directory is empty");
  if (auto made = fs::make_dirs(dir, 0700); !made)
    return fail(wrapf(made.error(), "browser: create {}", dir));
  auto abs = fs::absolute(dir);
  return open(Target{.dir = abs ? *abs : std::string(dir)});
}

}  // namespace tessarune::desktop::browser
