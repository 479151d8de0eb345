/*
 * Exercises atomic file replacement and the file lock on real files in temporary directories.
 * AtomicWrite goes through a temporary file beside the target, an optional check and a rename, and
 * the failures provoked here must leave the old content and no temporary file. A held lock file
 * carries a zero byte and the holder's pid, which contenders put into their error messages, and
 * the last release empties it. Forked children supply what one process cannot: a file-size limit
 * that ends with the child, and a lock holder with another pid.
 */
#include "persist/persist.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tessarune::persist {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(AtomicWrite, ReplacesAndCreatesParents) {
  TempDir dir;
  const std::string target = dir / "a/b/c.yaml";
  ASSERT_TRUE(AtomicWrite(target, "one", ".tmp"));
  ASSERT_TRUE(AtomicWrite(target, "two", ".tmp"));
  EXPECT_EQ(dir.read("a/b/c.yaml"), "two");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  // The mask strips the file-type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The old file is set to 0644 first, so finding 0600 afterwards shows that the mode comes from the
// argument and not from the file replaced. The second call takes a mode without a check.
TEST(AtomicWrite, FileModeOfTheNewFile) {
  TempDir dir;
  const std::string target = dir.write("desktop.yaml", "old");
  ::chmod(target.c_str(), 0644);
  bool checked = false;
  ASSERT_TRUE(AtomicWrite(
      target, "new", ".tmp",
      [&] {
        checked = true;
        return ok();
      },
      0600));
  EXPECT_TRUE(checked);
  ASSERT_TRUE(AtomicWrite(dir / "other", "x", ".tmp", 0600));
  for (const std::string& path : {target, dir / "other"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(dir.read("desktop.yaml"), "new");
}

TEST(AtomicWrite, EmptySuffixRefusedAndNothingCreated) {
  TempDir dir;
  auto r = AtomicWrite(dir / "x/f", "data", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "persist: empty tmp suffix for " + dir / "x/f");
  // The refusal comes before the parent directory is made. With an empty suffix the temporary path
  // would be the target itself.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// A write that fails midway (the file-size limit cuts it off) leaves the old file whole.
TEST(AtomicWrite, FailureMidwayKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.write("state.json", "old content");
  // The size limit applies to the whole process, so it is set in a child and the test's own later
  // writes stay unlimited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process. Ignored, it lets the write fail with an error that
    // AtomicWrite can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      // Soft and hard limit are both 4096 bytes, so the 1 MiB write below is cut off after its
      // first 4096.
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = AtomicWrite(target, std::string(1 << 20, 'x'), ".tmp");
    const bool right = !r && r.error().message().starts_with("persist: write " + target + ".tmp: ");
    // _exit skips the exit handlers and buffered output copied from the parent. The verdict
    // travels in the exit code, since the parent cannot see the child's variables.
    _exit(right ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should fail with the write step's message";
  EXPECT_EQ(dir.read("state.json"), "old content");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  dir.write("target/keep", "x");  // a non-empty directory cannot be renamed over
  auto r = AtomicWrite(dir / "target", "new", ".tmp");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("persist: rename " + dir / "target.tmp -> " + dir / "target: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_EQ(dir.read("target/keep"), "x");
}

// The check sees the finished temporary file and the untouched target; its refusal keeps the target
// and removes the temporary file.
TEST(AtomicWrite, CheckRunsJustBeforeTheRename) {
  TempDir dir;
  const std::string target = dir.write("catalog.md", "old");
  const Error refused("changed meanwhile");
  bool looked = false;
  auto r = AtomicWrite(target, "new", ".tmp.1", [&]() -> Result<void> {
    looked = true;
    EXPECT_EQ(dir.read("catalog.md.tmp.1"), "new");
    EXPECT_EQ(dir.read("catalog.md"), "old");
    return fail(refused);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(looked);
  // The check's own error must come back as the same error, so a caller can recognise its refusal.
  EXPECT_TRUE(r.error().same(refused)) << r.error().message();
  EXPECT_EQ(dir.read("catalog.md"), "old");
  EXPECT_FALSE(fs::exists(target + ".tmp.1"));

  ASSERT_TRUE(AtomicWrite(target, "new", ".tmp.1", [] { return ok(); }));
  EXPECT_EQ(dir.read("catalog.md"), "new");
}

TEST(FileLock, NestedTryCountsAndStampsThePid) {
  TempDir dir;
  auto lock = OpenFileLock(LockPath(dir / "sub")).value();
  auto first = lock->Try().value();
  auto second = lock->Try().value();
  const std::string stamp = dir.read("sub/.lock");
  // For pid 4321 the file holds six bytes: a zero byte, "4321" and a newline.
  EXPECT_EQ(stamp, std::string(1, '\0') + std::to_string(getpid()) + "\n");
  // Two holds are counted, so this release only brings the count to 1. The next one reaches 0 and
  // empties the file.
  second();
  EXPECT_EQ(dir.read("sub/.lock"), stamp) << "still held after the inner release";
  first();
  EXPECT_EQ(dir.read("sub/.lock"), "");
}

// The lock belongs to the opened object, not to the process: a second open of the same path is
// refused until the first lets go, though both have the same pid.
TEST(FileLock, TwoOpensInOneProcessConflict) {
  TempDir dir;
  auto a = OpenFileLock(RunLockPath(dir.path())).value();
  auto b = OpenFileLock(RunLockPath(dir.path())).value();
  auto held = a->Try().value();
  auto r = b->Try();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrLocked));
  held();
  auto now = b->Try();
  ASSERT_TRUE(now.has_value());
  (*now)();
}

// A second process holds the lock: Try fails at once naming its pid, Lock waits until the context
// ends, and once the holder lets go the file is empty and Try succeeds.
TEST(FileLock, HeldByAnotherProcess) {
  TempDir dir;
  const std::string lock_path = WriteLockPath(dir.path());
  // The child writes to ready once it holds the lock, then blocks on go until the parent has
  // finished its checks.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = OpenFileLock(lock_path);
    if (!lock) _exit(1);
    auto release = (*lock)->Try();
    if (!release) _exit(2);
    char c = 'r';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    (*release)();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  auto lock = OpenFileLock(lock_path).value();
  auto r = lock->Try();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrLocked));
  EXPECT_EQ(r.error().message(), "persist: " + lock_path + " is held by another tessarune process (pid " +
                                     std::to_string(child) + "): locked");

  auto [ctx, cancel] = with_cancel(Context());
  // The cancel comes 50 ms after the thread starts, from a second thread because Lock blocks this
  // one. Returning within a second shows that the wait ends with the context.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto waited = lock->Lock(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is(waited.error(), ErrCanceled));
  EXPECT_EQ(waited.error().message(), lock_path + " is locked by another tessarune process (pid " +
                                          std::to_string(child) + "): context canceled");
  EXPECT_LT(took, 1s);

  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  // Waiting for the exit ensures that the child's release has run before the file is read.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(dir.read(".lock.write"), "");
  auto now = lock->Try();
  ASSERT_TRUE(now.has_value());
  (*now)();
}

TEST(FileLock, HolderUnknownHints) {
  TempDir dir;
  const std::string lock_path = dir / ".lock";
  auto holder = OpenFileLock(lock_path).value();
  auto held = holder->Try().value();
  auto other = OpenFileLock(lock_path).value();
  // The second content needs its explicit length of 4, or the string would end at the leading zero
  // byte. Neither content holds a pid, yet Try still fails, so the stamp only names the holder and
  // does not decide who holds the lock.
  for (const std::string& content : {std::string(1, '\0'), std::string("\0  \n", 4)}) {
    dir.write(".lock", content);
    auto r = other->Try();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("(holder unknown)"), std::string::npos) << r.error().message();
  }
  held();
}

// A null lock means locking is off: callers can still take, call and close without testing the
// pointer.
TEST(FileLock, MissingLockDoesNothing) {
  std::shared_ptr<FileLock> none;
  auto a = Lock(none, Context());
  auto b = Try(none);
  ASSERT_TRUE(a && b);
  (*a)();
  (*b)();
  EXPECT_TRUE(Close(none));
  EXPECT_EQ(Path(none), "");
}

TEST(FileLock, SharedAcrossThreadsNestsSafely) {
  TempDir dir;
  auto lock = OpenFileLock(dir / ".lock").value();
  std::vector<std::thread> threads;
  // Eight threads make 500 acquisitions each on one object, 4000 in all. A lost update to the hold
  // count would leave the stamp in place or the lock taken.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto release = lock->Lock(Context());
        ASSERT_TRUE(release.has_value());
        (*release)();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dir.read(".lock"), "") << "every acquisition was released";
  // A fresh open is needed for this check, because the first object would grant a nested hold even
  // if its count had never returned to 0.
  auto other = OpenFileLock(dir / ".lock").value();
  auto r = other->Try();
  ASSERT_TRUE(r.has_value()) << "the system lock was given up";
  (*r)();
}

}  // namespace
}  // namespace tessarune::persist
