// How long children live and what they inherit: the parent-death signal, kept children, signalling
// while waiting, and the descriptors a child gets.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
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

// Nothing of ours reaches a child but its standard three: not a socket, not a pipe, though both
// were opened without close-on-exec.
TEST_P(BothStarts, NoDescriptorBeyondTheStandardThree) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int leak[2];
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::pipe(leak), 0);
  auto out = run(Context(), with_start(Spec{.argv = {"/bin/ls", "-l", "/proc/self/fd"}}));
  for (int fd : {sock, leak[0], leak[1]}) ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out.find("socket:"), std::string::npos) << out->out;
  std::vector<int> fds;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t name = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(name + 1, arrow - name - 1)));
  }
  // 0 to 2, and the directory ls itself opened to list them.
  EXPECT_THAT(fds, ::testing::ElementsAre(0, 1, 2, 3)) << out->out;
}

INSTANTIATE_TEST_SUITE_P(Process, BothStarts, ::testing::Values(0, SIGTERM),
                         [](const auto& info) { return info.param == 0 ? "Spawn" : "ForkExec"; });

// The signal comes when this process ends, not when the thread that started the child ends: a
// shell that a short-lived request thread asked for lives on while the server does.
TEST(ParentDeathSignal, OutlivesTheStartingThreadAndComesWhenTheProcessEnds) {
  auto parent = Child::start(Spec{.argv = {KEEP_HELPER, "die-with-me"}, .in = Stdio::null}).value();
  auto [ctx, cancel] = with_timeout(Context(), 30s);
  std::string said;
  while (said.find('\n') == std::string::npos) {
    auto got = parent->read(Child::Pipe::out, ctx);
    ASSERT_TRUE(got && !got->empty()) << "the helper said nothing";
    said += *got;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(said));
  std::this_thread::sleep_for(200ms);  // the signal, were it sent, would have come long before
  const char state = state_of(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the child died with its starting thread: state " << state;
  parent->kill_group();
  ASSERT_TRUE(parent->wait(ctx).has_value());
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 0 || state_of(pid) == 'Z'; }))
      << "the child outlived the process that started it";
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
