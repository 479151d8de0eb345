#include "desktop/lock/lock.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "process/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::lock {
namespace {

using testing::TempDir;

Info mine(int64_t port = 0) {
  return Info{.PID = ::getpid(), .Port = port, .StartedAt = Time::now()};
}

std::unique_ptr<process::Child> helper(std::vector<std::string> args) {
  args.insert(args.begin(), LOCK_HELPER);
  auto child = process::Child::start(process::Spec{.argv = args, .err = process::Stdio::inherit});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(*child);
}

// The helper's first line of output.
std::string first_line(process::Child& child) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto chunk = child.read(process::Child::Pipe::out, Context());
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  return out.substr(0, out.find('\n'));
}

std::string run_helper(std::vector<std::string> args) {
  auto child = helper(std::move(args));
  std::string line = first_line(*child);
  (void)child->wait(Context());
  return line;
}

TEST(Acquire, WritesTheRecordAndReleaseRemovesTheFile) {
  TempDir dir;
  const std::string path = dir / ".lock";
  auto held = Acquire(path, mine());
  ASSERT_TRUE(held.has_value()) << held.error().message();

  // Compact JSON, keys in order, local time with its zone as an offset or Z.
  const std::string text = dir.read(".lock");
  const std::regex record(
      R"(\{"pid":)" + std::to_string(::getpid()) +
      R"re(,"port":0,"started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  auto info = Read(path);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->PID, ::getpid());
  EXPECT_EQ(info->Port, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Write(path, mine(43210)));
  EXPECT_EQ(Read(path)->Port, 43210);

  ASSERT_TRUE(held->Release());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(held->Release()) << "a released lock does nothing";
  EXPECT_TRUE(Lock().Release()) << "an absent lock does nothing";
}

TEST(Acquire, ZoneOffsetOfTheLocalTime) {
  TempDir dir;
  Result<Lock> held = fail(Error("not taken"));
  {
    testing::ScopedEnv env;
    env.set("TZ", "XST-05:30");  // five and a half hours east of UTC, no zone database needed
    ::tzset();
    held = Acquire(dir / ".lock", mine());
  }
  ::tzset();
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(dir.read(".lock").find("+05:30\"}"), std::string::npos) << dir.read(".lock");
  EXPECT_EQ(Read(dir / ".lock")->StartedAt.offset_seconds(), 5 * 3600 + 30 * 60);
}

TEST(Acquire, SecondProcessGetsErrHeldAndLeavesTheRecord) {
  TempDir dir;
  const std::string path = dir / ".lock";
  auto held = Acquire(path, mine(4242));
  ASSERT_TRUE(held.has_value());
  const std::string before = dir.read(".lock");

  EXPECT_EQ(run_helper({"try", path}), "busy");
  EXPECT_EQ(dir.read(".lock"), before);
  // Another open file of this very process conflicts too.
  auto again = Acquire(path, mine());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), ErrHeld));
  EXPECT_EQ(again.error().message(), "lock: another instance already holds it");
  EXPECT_EQ(dir.read(".lock"), before);
}

TEST(Acquire, FreeAtOnceAfterTheHolderIsKilled) {
  TempDir dir;
  const std::string path = dir / ".lock";
  auto holder = helper({"hold", path, "5151"});
  ASSERT_EQ(first_line(*holder), "held");
  auto theirs = Read(path);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->PID, holder->pid());
  EXPECT_EQ(theirs->Port, 5151);

  holder->kill_group();
  ASSERT_TRUE(holder->wait(Context()).has_value());
  auto held = Acquire(path, mine());
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(Read(path)->PID, ::getpid());
  EXPECT_EQ(Read(path)->Port, 0);
}

// Each round removes the file on release while others wait to lock it: a process that locked the
// removed file must not count as a holder beside the one that made the new file.
TEST(Acquire, ManyProcessesNeverSeeTwoHolders) {
  TempDir dir;
  const std::string path = dir / ".lock";
  std::vector<std::unique_ptr<process::Child>> workers;
  for (int i = 0; i < 6; ++i) workers.push_back(helper({"loop", path, "300"}));
  for (auto& w : workers) {
    auto status = w->wait(Context());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->text(), "exit status 0") << "3 means two holders at once";
  }
}

// Lock and log are close-on-exec: the holder's child neither has them open nor keeps the lock once
// the holder is killed.
TEST(Acquire, ChildOfTheHolderDoesNotKeepTheLock) {
  TempDir dir;
  const std::string path = dir / ".lock";
  const std::string log = dir / "logs/desktop.log";
  auto holder = helper({"spawn", path, log});
  const std::string line = first_line(*holder);
  const pid_t grandchild = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(grandchild, 0) << line;

  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(grandchild) + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    EXPECT_NE(target, path);
    EXPECT_NE(target, log);
  }
  holder->kill_group();  // the kept sleep has a group of its own
  ASSERT_TRUE(holder->wait(Context()).has_value());
  auto held = Acquire(path, mine());
  EXPECT_TRUE(held.has_value()) << held.error().message();
  ::kill(grandchild, SIGKILL);
}

TEST(Acquire, OpenFailureNamesThePath) {
  TempDir dir;
  auto held = Acquire(dir / "missing/.lock", mine());
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "lock: open " + dir / "missing/.lock" + ": open " +
                                        dir / "missing/.lock" + ": no such file or directory");
}

TEST(ReadWriteRemove, Errors) {
  TempDir dir;
  const std::string path = dir / ".ui.lock";
  auto missing = Read(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("lock: read " + path + ": "))
      << missing.error().message();

  dir.write(".ui.lock", "{\"pid\":");  // a record caught halfway through a rewrite
  auto half = Read(path);
  ASSERT_FALSE(half.has_value());
  EXPECT_TRUE(half.error().message().starts_with("lock: parse " + path + ": ")) << half.error().message();
  dir.write(".ui.lock", "{\"pid\":\"12\"}");
  EXPECT_TRUE(Read(path).error().message().starts_with("lock: parse ")) << "a pid that is not a number";

  // Write makes the directory and the file; other keys of a record are ignored on reading.
  ASSERT_TRUE(Write(dir / "sub/.lock", Info{.PID = 7, .Port = 8}));
  EXPECT_EQ(Read(dir / "sub/.lock")->PID, 7);
  dir.write("extra.lock", R"({"pid":3,"port":9,"started_at":"2026-12-20T00:52:32+01:00","more":true})");
  auto extra = Read(dir / "extra.lock");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(extra->Port, 9);
  EXPECT_EQ(extra->StartedAt.rfc3339(), "2026-12-20T00:52:32+01:00");

  ASSERT_TRUE(Remove(dir / "extra.lock"));
  EXPECT_FALSE(fs::exists(dir / "extra.lock"));
  EXPECT_TRUE(Remove(dir / "extra.lock")) << "a file already gone is no error";
  dir.write("full/x", "x");
  auto busy = Remove(dir / "full");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().message().starts_with("lock: remove " + dir / "full" + ": "));
}

// A lock that someone removed and another instance made afresh is not ours to remove on release.
TEST(Release, LeavesAFileThatIsNoLongerItsOwn) {
  TempDir dir;
  const std::string path = dir / ".ui.lock";
  auto first = Acquire(path, mine());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Remove(path));
  auto second = Acquire(path, mine(99));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(first->Release());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(Read(path)->Port, 99);
  EXPECT_EQ(run_helper({"try", path}), "busy") << "the second lock is still held";
}

}  // namespace
}  // namespace tessarune::desktop::lock
