#include "support/noexec_mount.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "support/temp_dir.h"
#include "support/this_test.h"

namespace tessarune::testing {
namespace {

constexpr const char* kMarker = "TESSARUNE_TEST_NOEXEC_DIR";
// Mounts a noexec tmpfs on the folder given first, then runs the rest. The system's tools are
// found where they are whatever PATH the test has set.
constexpr const char* kMountThenRun =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin mount -t tmpfs -o noexec,nosuid,nodev,size=64m tmpfs \"$1\" && "
    "shift && exec \"$@\"";

// unshare with the options for a mount namespace of our own: as root, or else in a user namespace.
std::vector<std::string> unshare_argv() {
  std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) unshare = "/bin/unshare";
  if (::geteuid() == 0) return {unshare, "--mount", "--propagation", "private"};
  return {unshare, "--map-root-user", "--mount", "--propagation", "private"};
}

Result<process::ExitStatus> run_in_namespace(const std::string& dir, std::vector<std::string> command,
                                             std::map<std::string, std::string> env, bool quiet) {
  std::vector<std::string> argv = unshare_argv();
  for (std::string part :
       {std::string("/bin/sh"), std::string("-c"), std::string(kMountThenRun), std::string("sh"), dir})
    argv.push_back(std::move(part));
  for (std::string& part : command) argv.push_back(std::move(part));
  auto child = process::Child::start(process::Spec{
      .argv = std::move(argv),
      .env = std::move(env),
      .in = process::Stdio::null,
      .out = quiet ? process::Stdio::null : process::Stdio::inherit,
      .err = quiet ? process::Stdio::null : process::Stdio::inherit,
      .parent_death_signal = SIGTERM,
  });
  if (!child) return fail(child.error());
  return (*child)->wait(Context());
}

}  // namespace

NoexecMount InNoexecMount() {
  if (const char* dir = std::getenv(kMarker); dir != nullptr && *dir != '\0') {
    return NoexecMount{.here = true, .dir = dir};
  }
  TempDir base;
  const std::string dir = base / "noexec";
  ::mkdir(dir.c_str(), 0700);
  auto env = process::environ_map();
  auto probe = run_in_namespace(dir, {"/bin/true"}, env, /*quiet=*/true);
  if (!probe || !probe->exited() || probe->code != 0) return NoexecMount{.unavailable = true};

  env[kMarker] = dir;
  auto status = run_in_namespace(dir, {SelfPath(), ThisTestFilter()}, env, /*quiet=*/false);
  EXPECT_TRUE(status && status->exited() && status->code == 0)
      << "the test failed in its mount namespace (" << (status ? status->text() : status.error().message())
      << ")";
  return NoexecMount{};
}

}  // namespace tessarune::testing
