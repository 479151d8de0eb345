/*
 * Runs the current test a second time in a child process with its own display, session bus and
 * folders. The parent makes a temporary directory, starts Xvfb and waits for its display number,
 * then starts the child with a changed environment and waits for it to exit. A marker variable in
 * that environment tells the child that it is already inside, so it goes straight on to the test
 * body.
 */
#include "support/xvfb_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "process/process.h"
#include "support/temp_dir.h"
#include "support/this_test.h"

namespace tessarune::testing {
namespace {

constexpr const char* kMarker = "TESSARUNE_TEST_XVFB_SESSION";

// Starts Xvfb on the first free display; it writes the number on its standard output once ready.
std::unique_ptr<process::Child> start_xvfb(std::string* display) {
  auto xvfb = process::Child::start(process::Spec{
      .argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
      .in = process::Stdio::null,
      .err = process::Stdio::null,
      .parent_death_signal = SIGTERM,
  });
  if (!xvfb) {
    ADD_FAILURE() << "Xvfb: " << xvfb.error().message();
    return nullptr;
  }
  // One limit of 60 seconds covers the whole loop, not each read.
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(60));
  std::string out;
  // The number may arrive in pieces, so only the newline shows that it is complete: "99\n" becomes
  // ":99".
  while (out.find('\n') == std::string::npos) {
    auto chunk = (*xvfb)->read(process::Child::Pipe::out, ctx);
    if (!chunk || chunk->empty()) {
      ADD_FAILURE() << "Xvfb did not report its display";
      return nullptr;
    }
    out += *chunk;
  }
  *display = ":" + std::string(text::trim_space(out));
  return std::move(*xvfb);
}

}  // namespace

bool InXvfbSession() {
  if (const char* m = std::getenv(kMarker); m != nullptr && std::string(m) == "1") return true;

  TempDir dir;
  // 0700 because the XDG rules want the runtime folder open to its owner alone.
  for (const char* sub : {"runtime", "config", "data", "cache"}) ::mkdir((dir / sub).c_str(), 0700);

  std::string display;
  // Held until the function returns, so the display outlasts the child; declared after dir, it is
  // also destroyed before the folders are removed.
  const auto xvfb = start_xvfb(&display);
  if (!xvfb) return false;

  auto env = process::environ_map();
  env[kMarker] = "1";
  env["DISPLAY"] = display;
  env["HOME"] = dir.path();
  env["XDG_RUNTIME_DIR"] = dir / "runtime";
  env["XDG_CONFIG_HOME"] = dir / "config";
  env["XDG_DATA_HOME"] = dir / "data";
  env["XDG_CACHE_HOME"] = dir / "cache";
  env["NO_AT_BRIDGE"] = "1";                  // no accessibility bus to start
  env["MESA_SHADER_CACHE_DISABLE"] = "true";  // web processes may outlive the test's folders a moment
  // dbus-run-session sets a new bus address for the child. Without WAYLAND_DISPLAY, toolkits that
  // would prefer Wayland use the X display.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env.erase("WAYLAND_DISPLAY");
  auto child = process::Child::start(process::Spec{
      .argv = {"dbus-run-session", "--", SelfPath(), ThisTestFilter()},
      .env = std::move(env),
      .in = process::Stdio::null,
      .out = process::Stdio::inherit,
      .err = process::Stdio::inherit,
      .parent_death_signal = SIGTERM,
  });
  if (!child) {
    ADD_FAILURE() << "dbus-run-session: " << child.error().message();
    return false;
  }
  auto status = (*child)->wait(Context());
  EXPECT_TRUE(status && status->exited() && status->code == 0)
      << "the test failed in its private display and bus ("
      << (status ? status->text() : status.error().message()) << ")";
  // False even when the child passed, so the caller returns without running the body out here.
  return false;
}

}  // namespace tessarune::testing
