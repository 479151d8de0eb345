#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sync.h"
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

// Files opened in dir, kept open until close_all, so that their descriptor numbers stay taken.
struct OpenFiles {
  testing::TempDir& dir;
  std::vector<int> fds;
  std::vector<std::string> paths;
  void open(int n) {
    for (int i = 0; i < n; ++i) {
      paths.push_back(dir / ("f" + std::to_string(paths.size())));
      fds.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
  }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // The files that received any byte.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && st.st_size != 0) out.push_back(p);
    }
    return out;
  }
};

// Whether the thread tid sleeps in poll (as a read that waits for data does).
bool polling(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(syscall >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// A context runs its callbacks after it let go of its lock, so the waker's callback may run after
// the read that registered it returned and closed its pipe: here a slower callback before it holds
// it back until the reader has opened files that take the pipe's numbers.
TEST(Child, AWakeUpThatComesLateWritesIntoNoFileOpenedSince) {
  testing::TempDir dir;
  OpenFiles files{dir};
  auto child = Child::start(Spec{.argv = {"/bin/cat"}}).value();
  auto [ctx, cancel] = with_cancel(Context());
  Signal opened;
  DoneRegistration slow = ctx.on_done([&, c = child.get()] {
    (void)c->write_stdin(Context(), "x\n");  // ends the read by giving it data
    opened.wait_for(10s);
  });
  std::atomic<pid_t> tid = 0;
  std::thread reader([&, c = child.get()] {
    tid = static_cast<pid_t>(::gettid());
    (void)c->read(Child::Pipe::out, ctx);
    files.open(8);
    opened.close();
  });
  // Where the kernel does not tell, the read may not wait yet: the test then proves less, never fails.
  for (int i = 0; i < 5000 && (tid == 0 || !polling(tid)); ++i) std::this_thread::sleep_for(1ms);
  cancel();
  reader.join();
  EXPECT_EQ(files.written(), std::vector<std::string>{});
  files.close_all();
}

// The same race as it happens: many short reads whose deadlines fire as their data arrives.
TEST(Child, ReadsEndingAsTheirDeadlinesFireWriteIntoNoOtherFile) {
  testing::TempDir dir;
  std::mutex mu;
  OpenFiles files{dir};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto child = Child::start(sh("echo x")).value();
        auto [ctx, cancel] = with_timeout(Context(), std::chrono::microseconds(200 * ((i + t) % 10)));
        (void)child->read(Child::Pipe::out, ctx);
        std::lock_guard lock(mu);
        files.open(2);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(files.written(), std::vector<std::string>{});
  files.close_all();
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
