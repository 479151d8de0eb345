#include "process/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace tessarune::process {
namespace {

using namespace std::chrono_literals;

Spec sh(std::string script) {
  return Spec{.argv = {"/bin/sh", "-c", std::move(script)}};
}

// True while a process with this pid exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

TEST(Run, CollectsOutputsAndExitStatus) {
  auto out = run(Context(), sh("cat; echo oops >&2; exit 3"), "hello\n");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, "hello\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.text(), "exit status 3");
}

TEST(Run, EnvironmentAndDirectory) {
  testing::TempDir dir;
  Spec s = sh("printf '%s %s' \"$ONLY\" \"$(pwd)\"");
  s.env = std::map<std::string, std::string>{{"ONLY", "x"}, {"PATH", "/usr/bin:/bin"}};
  s.dir = dir.path();
  auto out = run(Context(), s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "x " + dir.path());
}

// The end of the context kills the group but is no failure: the status shows the signal and the
// outputs keep what came before it, and the background sleep went with the group.
TEST(RunToExit, AKillEndsTheRunWithTheOutputsSoFar) {
  auto [ctx, cancel] = with_cancel(Context());
  testing::TempDir dir;
  const std::string pid_file = dir / "sleeper";
  // The sleeper's pid is the last thing written, so both outputs are out once it is there.
  Spec s = sh("echo before; echo note >&2; sleep 100 & echo $! > " + pid_file + "; wait");
  std::thread stopper([&, cancel = cancel] {
    while (fs::read_file(pid_file).value_or("").empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto out = run_to_exit(ctx, s);
  stopper.join();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->out, "before\n");
  EXPECT_EQ(out->err, "note\n");
  EXPECT_TRUE(gone_within(std::stoi(dir.read("sleeper")), 5s));

  // A child that ends by itself answers as run does; one that cannot start still fails.
  auto done = run_to_exit(Context(), sh("echo hi; exit 2"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->out, "hi\n");
  EXPECT_EQ(done->status.code, 2);
  EXPECT_FALSE(run_to_exit(Context(), Spec{.argv = {"no-such-program-tessarune"}}).has_value());
}

TEST(Start, MissingProgramFails) {
  auto child = Child::start(Spec{.argv = {"no-such-program-tessarune"}});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "exec: \"no-such-program-tessarune\": no such file or directory");
}

// Cancelling kills the whole group: both background sleeps of the shell are gone afterwards.
TEST(Child, CancelKillsTheWholeGroup) {
  auto child = Child::start(sh("sleep 100 & echo $!; sleep 100 & echo $!; wait")).value();
  std::string pids;
  while (text::split(pids, "\n").size() < 3) {
    auto chunk = child->read(Child::Pipe::out, Context());
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->empty()) << "the shell ended early";
    pids += *chunk;
  }
  const auto lines = text::split(pids, "\n");
  const pid_t a = std::stoi(lines[0]), b = std::stoi(lines[1]);
  ASSERT_TRUE(alive(a) && alive(b));

  auto [ctx, cancel] = with_cancel(Context());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto status = child->wait(ctx);
  stopper.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(is(status.error(), ErrCanceled));
  EXPECT_TRUE(gone_within(a, 2s));
  EXPECT_TRUE(gone_within(b, 2s));
  EXPECT_FALSE(alive(child->pid()));
}

TEST(Child, DeadlineEndsARead) {
  auto child = Child::start(sh("sleep 100")).value();
  auto [ctx, cancel] = with_timeout(Context(), 50ms);
  auto r = child->read(Child::Pipe::out, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  const pid_t pid = child->pid();
  child.reset();  // the destructor kills and reaps
  EXPECT_FALSE(alive(pid));
}

TEST(Child, WritingToAChildThatLeftFailsWithoutKillingUs) {
  auto child = Child::start(sh("exec 0<&-; sleep 0.05")).value();
  ASSERT_TRUE(child->wait(Context()).has_value());
  std::string big(1 << 20, 'x');
  auto w = child->write_stdin(Context(), big);
  EXPECT_FALSE(w.has_value());
}

TEST(Child, SignalledStatus) {
  auto child = Child::start(sh("kill -TERM $$; sleep 5")).value();
  auto status = child->wait(Context());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(status->text(), "signal: terminated");
}

TEST(LookPath, FindsProgramsOnAbsolutePathEntriesOnly) {
  testing::TempDir dir;
  for (const char* p : {"rel/tool", "bin/tool"}) ::chmod(dir.write(p, "#!/bin/sh\n").c_str(), 0755);
  dir.write("bin/plain", "not executable");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // rel/tool lies below the working directory: a relative entry must not find it.
  ::setenv("PATH", ("rel::" + dir.path() + "/bin:/usr/bin:/bin").c_str(), 1);
  const auto found = look_path("tool");
  const auto plain = look_path("plain");
  const auto sh = look_path("sh");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(found, dir.path() + "/bin/tool");
  EXPECT_EQ(plain, std::nullopt);
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->starts_with("/")) << *sh;
  EXPECT_EQ(look_path("/bin/sh"), "/bin/sh");
  EXPECT_EQ(look_path("no-such-program-tessarune"), std::nullopt);
}

}  // namespace
}  // namespace tessarune::process
