// The signal context in a child process of its own (this test program run again), since it blocks
// signals for the whole process and a signal it lets through ends the process.
#include "cli/signals.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "process/process.h"

namespace tessarune::cli {
namespace {

constexpr const char* kChild = "TESSARUNE_TEST_SIGNAL_CHILD";

bool in_child() {
  const char* v = std::getenv(kChild);
  return v != nullptr && std::string(v) == "1";
}

void say(const char* word) {
  std::fprintf(stderr, "%s\n", word);
  std::fflush(stderr);
}

bool stop_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// The child's side: each step is announced on standard error for the parent to wait on.
[[noreturn]] void child_scenario() {
  {
    auto sc = SignalContext::start();
    if (!sc) std::_Exit(10);
    say("ready");
    (*sc)->context().wait();
    if (!is((*sc)->context().err(), ErrCanceled)) std::_Exit(11);
    say("canceled");
    // The parent sends two more signals and then a line; the waiter takes them off the pending
    // set without ending the process.
    char line[16];
    if (::read(0, line, sizeof line) <= 0) std::_Exit(12);
    for (int waited_ms = 0; stop_signal_pending(); ++waited_ms) {
      if (waited_ms == 30000) std::_Exit(14);  // never taken off: the waiter is gone
      ::usleep(1000);
    }
    say("survived");
  }
  say("released");
  ::raise(SIGTERM);  // the default action again: the process ends here
  std::_Exit(13);
}

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads the child's standard error until it holds word.
void await(process::Child& child, std::string& seen, const std::string& word) {
  while (seen.find(word + "\n") == std::string::npos) {
    auto got = child.read(process::Child::Pipe::err, Context());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_FALSE(got->empty()) << "the child ended before it said " << word << "; it said: " << seen;
    seen += *got;
  }
}

TEST(Signals, FirstSignalCancelsLaterOnesAreAbsorbedAndReleaseRestoresTheDefault) {
  if (in_child()) child_scenario();

  auto env = process::environ_map();
  env[kChild] = "1";
  auto started = process::Child::start(
      {.argv = {self_path(), "--gtest_filter=Signals.*"}, .env = env, .out = process::Stdio::null});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  process::Child& child = **started;
  std::string seen;

  await(child, seen, "ready");
  child.signal_group(SIGTERM);
  await(child, seen, "canceled");
  child.signal_group(SIGINT);
  child.signal_group(SIGTERM);
  ASSERT_TRUE(child.write_stdin(Context(), "sent\n"));
  await(child, seen, "survived");
  await(child, seen, "released");

  auto status = child.wait(Context());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->signal, SIGTERM) << status->text() << "; the child said: " << seen;
}

}  // namespace
}  // namespace tessarune::cli
