// How long children live: the parent-death signal, kept children, and signalling while waiting.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "process/process.h"
#include "support/temp_dir.h"

namespace tessarune::process {
namespace {

using namespace std::chrono_literals;

// The state letter of a process in /proc ('Z' for a zombie), or 0 once no such process exists.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Waits, generously, until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Spec sleeper() {
  return Spec{.argv = {"/bin/sleep", "1000"}, .in = Stdio::null, .out = Stdio::null, .err = Stdio::null};
}

// Every start goes both ways: posix_spawn, and fork and exec when a parent-death signal is asked for.
class BothStarts : public ::testing::TestWithParam<int> {
 protected:
  Spec with_start(Spec s) const {
    s.parent_death_signal = GetParam();
    return s;
  }
};

TEST_P(BothStarts, PipesEnvironmentDirectoryAndStatus) {
  testing::TempDir dir;
  Spec s =
      with_start(Spec{.argv = {"/bin/sh", "-c", "cat; printf '%s %s' \"$ONLY\" \"$(pwd)\" >&2; exit 3"}});
  s.env = std::map<std::string, std::string>{{"ONLY", "x"}, {"PATH", "/usr/bin:/bin"}};
  s.dir = dir.path();
  auto out = run(Context(), s, "hello\n");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, "hello\n");
  EXPECT_EQ(out->err, "x " + dir.path());
  EXPECT_EQ(out->status.code, 3);
}

// Blocked and ignored signals of the parent do not reach the child.
TEST_P(BothStarts, SignalMaskAndDispositionsReset) {
  struct sigaction ignore {
  }, old_usr2{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  auto out =
      run(Context(),
          with_start(Spec{.argv = {"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"}}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::istringstream lines(out->out);
  std::string blk_name, ign_name;
  uint64_t blocked = 0, ignored = 0;
  lines >> blk_name >> std::hex >> blocked >> ign_name >> ignored;
  EXPECT_EQ(blk_name, "SigBlk:");
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored; no other may be.
  constexpr uint64_t kInternal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(ign_name, "SigIgn:");
  EXPECT_EQ(ignored & ~kInternal, 0u) << out->out;
}

TEST_P(BothStarts, StartFailuresReadAlike) {
  auto missing = Child::start(with_start(Spec{.argv = {"no-such-program-tessarune"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-tessarune\": no such file or directory");

  Spec in_missing_dir = with_start(Spec{.argv = {"/bin/true"}});
  in_missing_dir.dir = "/no/such/dir/tessarune";
  auto nodir = Child::start(in_missing_dir);
  ASSERT_FALSE(nodir.has_value());
  EXPECT_EQ(nodir.error().message(), "exec: \"/bin/true\": no such file or directory");
}

TEST_P(BothStarts, OwnProcessGroup) {
  auto out = run(Context(), with_start(Spec{.argv = {"/bin/sh", "-c", "echo $$; ps -o pgid= -p $$"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::istringstream lines(out->out);
  long pid = 0, pgid = 0;
  lines >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
}

INSTANTIATE_TEST_SUITE_P(Process, BothStarts, ::testing::Values(0, SIGTERM),
                         [](const auto& info) { return info.param == 0 ? "Spawn" : "ForkExec"; });

// The signal comes when the thread that started the child ends, though this process goes on.
TEST(ParentDeathSignal, ComesWhenTheStartingThreadEnds) {
  std::unique_ptr<Child> child;
  Signal started, may_end;
  std::thread starter([&] {
    Spec s = sleeper();
    s.parent_death_signal = SIGTERM;
    auto c = Child::start(s);
    if (c) child = std::move(*c);
    started.close();
    may_end.wait();
  });
  started.wait();
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->try_wait().has_value()) << "the child lives while its starting thread does";
  may_end.close();
  starter.join();
  auto [ctx, cancel] = with_timeout(Context(), 30s);
  auto status = child->wait(ctx);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Kept, OutlivesItsHandleAndIsReapedOnceItEnds) {
  auto child = Child::start([] {
                 Spec s = sleeper();
                 s.kept = true;
                 return s;
               }())
                   .value();
  const pid_t pid = child->pid();
  child.reset();
  const char state = state_of(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; })) << "a zombie stayed behind";
}

TEST(Kept, OutlivesItsParent) {
  auto out = run(Context(), Spec{.argv = {KEEP_HELPER}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->status.code, 0) << out->err;
  const pid_t pid = static_cast<pid_t>(std::stol(out->out));
  const char state = state_of(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
  ::kill(pid, SIGKILL);
}

TEST(SignalGroup, WhileAnotherThreadWaits) {
  auto child = Child::start(sleeper()).value();
  Result<ExitStatus> status = fail(Error("not waited"));
  std::thread waiter([&] { status = child->wait(Context()); });
  child->signal_group(SIGTERM);
  waiter.join();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->signal, SIGTERM);
  child->signal_group(SIGKILL);  // reaped: nothing is signalled
  EXPECT_EQ(child->try_wait()->signal, SIGTERM);
}

}  // namespace
}  // namespace tessarune::process
