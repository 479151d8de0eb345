/*
 * Runs the current test again in a child process and turns the child's exit status into this
 * test's result. The marker variable tells the two apart: without it InPrivateKeyring forks and
 * waits, with it the function returns true at once.
 */
#include "support/keyring_session.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/this_test.h"

namespace tessarune::testing {
namespace {

constexpr const char* kMarker = "TESSARUNE_TEST_PRIVATE_KEYRING";

}  // namespace

bool InPrivateKeyring() {
  if (const char* m = std::getenv(kMarker); m != nullptr && std::string(m) == "1") return true;

  const std::string filter = ThisTestFilter();
  const std::string self = SelfPath();
  // Removed only on return, after waitpid, so the folders outlast the child.
  TempDir dir;
  const std::string data = dir / "data", runtime = dir / "runtime";
  ::mkdir(data.c_str(), 0700);
  ::mkdir(runtime.c_str(), 0700);

  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kMarker, "1", 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    // The shell takes self as $0 and the filter as $@. A daemon that fails to start stops the
    // chain, and the test fails through the exit status.
    const char* script =
        "printf %s pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
        "\"$@\"";
    ::execlp("dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", script, self.c_str(),
             filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  EXPECT_GT(child, 0) << "fork failed";
  if (child > 0) ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its private keyring session (status " << status << ")";
  return false;
}

}  // namespace tessarune::testing
