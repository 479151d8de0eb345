// The rotating log file over a real directory: what files it leaves, what they hold, their modes.
#include "obs/rotate.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "obs/backups.h"
#include "process/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::obs {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// A line of exactly 100 bytes that names its number.
std::string line(int n) {
  std::string s = "line " + std::to_string(n) + " ";
  s.resize(99, 'x');
  return s + "\n";
}

// The range includes from and excludes to: lines(10, 20) is ten lines, 1000 bytes.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += line(i);
  return s;
}

int mode_of(const std::string& p) {
  // Zeroed first, so a failed stat gives mode 0 instead of leftover memory.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

// Unpacks with the gzip program, so the result does not depend on the code that compressed it. If
// the program cannot be run, the test is marked as failed and the result is empty.
std::string gunzip(const std::string& p) {
  auto out = process::run(Context(), {.argv = {"gzip", "-dc", p}});
  EXPECT_TRUE(out && out->status.code == 0) << p;
  return out ? out->out : "";
}

void set_mtime_back(const std::string& p, std::chrono::hours by) {
  const time_t t = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(by).count();
  const struct utimbuf times { t, t };
  // ASSERT returns from this helper only; the calling test is marked as failed but goes on.
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// The log's directory: the log file and its backups, oldest backup first.
struct LogDir {
  // Must stay ahead of log: members are initialized in the order of declaration, and log is built
  // from this directory.
  TempDir tmp;
  std::string log = tmp / "server.log";

  std::vector<std::string> files() const { return fs::list_dir(tmp.path()).value(); }
  // Backup file names, oldest first: by time stamp, then by the number that rotations within one
  // millisecond add.
  std::vector<std::string> backups() const {
    const detail::LogName name = detail::split_log_name(log);
    // The number is compared as an int, so 10 sorts after 9, which file names compared as text
    // would get wrong. Names that parse_backup rejects are left out.
    std::map<std::pair<std::string, int>, std::string> by_time;
    for (const std::string& f : files()) {
      if (auto b = detail::parse_backup(name, f)) by_time[{b->stamp, b->seq}] = f;
    }
    std::vector<std::string> out;
    for (auto& [key, f] : by_time) out.push_back(f);
    return out;
  }
  // Gives the full path; tests append ".gz" to it or take its base name for TempDir.
  std::string backup_at(const char* stamp) const { return tmp / (std::string("server-") + stamp + ".log"); }
};

TEST(RotatingFile, RotatesBySizeAndKeepsTheNewestBackups) {
  LogDir dir;
  tessarune::testing::ScopedEnv env;
  // POSIX offsets say what to add to local time to reach UTC, so the minus sign puts the zone
  // ahead. The tzset call makes the C library read the variable again.
  env.set("TZ", "UTC-8");  // names carry local time: here eight hours ahead of UTC
  ::tzset();
  // Taken before the first write, with a second reading after Close: the stamp of each backup must
  // lie between the two.
  const CivilTime before = Time::now().in_offset(8 * 3600).civil();
  {
    RotatingFile f(dir.log, {.max_size = 1000, .max_backups = 2});
    for (int i = 0; i < 35; ++i) ASSERT_TRUE(f.write(line(i)));
    ASSERT_TRUE(f.Close());
  }
  const CivilTime after = Time::now().in_offset(8 * 3600).civil();
  env.unset("TZ");
  ::tzset();

  // Ten lines fill a file; the 35 lines made three rotations, and the oldest backup is gone.
  const auto backups = dir.backups();
  ASSERT_THAT(backups, SizeIs(2));
  EXPECT_EQ(dir.tmp.read(backups[0]), lines(10, 20));
  EXPECT_EQ(dir.tmp.read(backups[1]), lines(20, 30));
  EXPECT_EQ(dir.tmp.read("server.log"), lines(30, 35));
  // "server-" + "2025-01-31T17-04-05.123" + ".log"; stamps sort like the times they stand for.
  const detail::LogName name = detail::split_log_name(dir.log);
  // Skips the 7 bytes of "server-" and takes the 23 of the stamp, leaving out any number added for
  // rotations in the same millisecond.
  auto stamp = [](const std::string& file) { return path::base(file).substr(7, 23); };
  for (const std::string& b : backups) {
    EXPECT_TRUE(detail::parse_backup(name, b)) << b;
    // Equality is allowed because the whole run may fit into one millisecond.
    EXPECT_GE(stamp(b), stamp(detail::backup_path(name, before, 0))) << b;
    EXPECT_LE(stamp(b), stamp(detail::backup_path(name, after, 0))) << b;
    EXPECT_EQ(mode_of(dir.tmp / b), 0600) << b;
  }
  EXPECT_EQ(mode_of(dir.log), 0600);
}

TEST(RotatingFile, AnExistingFileCountsTowardsTheLimit) {
  LogDir dir;
  dir.tmp.write("server.log", lines(0, 9));
  {
    RotatingFile f(dir.log, {.max_size = 1000});
    ASSERT_TRUE(f.write(line(9)));   // fits: 1000 bytes
    ASSERT_TRUE(f.write(line(10)));  // does not
    ASSERT_TRUE(f.Close());
  }
  ASSERT_THAT(dir.backups(), SizeIs(1));
  EXPECT_EQ(dir.tmp.read(dir.backups()[0]), lines(0, 10));
  EXPECT_EQ(dir.tmp.read("server.log"), line(10));
}

TEST(RotatingFile, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  LogDir dir;
  RotatingFile f(dir.log, {.max_size = 150});
  ASSERT_TRUE(f.write(line(0)));
  ASSERT_TRUE(f.write(lines(1, 3)));
  ASSERT_TRUE(f.write(line(3)));
  ASSERT_TRUE(f.Close());
  const auto backups = dir.backups();
  ASSERT_THAT(backups, SizeIs(2));
  EXPECT_EQ(dir.tmp.read(backups[0]), line(0));
  EXPECT_EQ(dir.tmp.read(backups[1]), lines(1, 3));
  EXPECT_EQ(dir.tmp.read("server.log"), line(3));
}

TEST(RotatingFile, CompressedBackupsGunzipToWhatWasWritten) {
  LogDir dir;
  {
    RotatingFile f(dir.log, {.max_size = 1000, .compress = true});
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.write(line(i)));
    // The backups are checked for their .gz names right after this, so Close must not return
    // before the compression is done.
    ASSERT_TRUE(f.Close());
  }
  const auto backups = dir.backups();
  ASSERT_THAT(backups, SizeIs(2));
  for (const std::string& b : backups) {
    EXPECT_TRUE(b.ends_with(".log.gz")) << b;
    EXPECT_EQ(mode_of(dir.tmp / b), 0600) << b;
  }
  EXPECT_EQ(gunzip(dir.tmp / backups[0]), lines(0, 10));
  EXPECT_EQ(gunzip(dir.tmp / backups[1]), lines(10, 20));
  EXPECT_EQ(dir.tmp.read("server.log"), lines(20, 25));
}

TEST(RotatingFile, AFailedCompressionLeavesTheBackupWhole) {
  LogDir dir;
  // An uncompressed backup from an earlier run. Opening the log with compress set picks it up,
  // with no rotation needed.
  const std::string backup = dir.backup_at("2025-01-31T17-04-05.123");
  dir.tmp.write(path::base(backup), lines(0, 3));
  // The temporary copy cannot be made where a directory stands.
  ASSERT_TRUE(fs::make_dirs(backup + ".gz.tmp/inside"));
  {
    RotatingFile f(dir.log, {.compress = true});
    ASSERT_TRUE(f.write(line(3)));  // the first open looks at the backups
    ASSERT_TRUE(f.Close());
  }
  EXPECT_EQ(dir.tmp.read(path::base(backup)), lines(0, 3));
  EXPECT_FALSE(fs::exists(backup + ".gz"));
  // The entry inside keeps the directory from being empty, so a plain remove of the temporary path
  // cannot clear it.
  EXPECT_TRUE(fs::is_dir(backup + ".gz.tmp/inside"));
}

TEST(RotatingFile, BackupsLastWrittenBeforeTheAgeLimitAreRemoved) {
  LogDir dir;
  // Three backups with stamps a day apart. Their modification times will be ten days, 49 hours and
  // almost nothing ago, so the 48-hour limit takes the first two.
  const std::string old1 = dir.backup_at("2025-01-01T00-00-00.000");
  const std::string old2 = dir.backup_at("2025-01-02T00-00-00.000") + ".gz";
  const std::string fresh = dir.backup_at("2025-01-03T00-00-00.000");
  for (const std::string& p : {old1, old2, fresh}) dir.tmp.write(path::base(p), "old lines\n");
  // Only the modification time counts, not the stamp in the name.
  set_mtime_back(old1, 10 * 24h);
  set_mtime_back(old2, 49h);
  // Files that are not backups of this log are never touched.
  const std::string other = dir.tmp.write("server-notes.log", "x");
  // This name has a proper stamp but another log's prefix; the one before has the right prefix and
  // no stamp. Both are old enough to be removed if the match were looser.
  const std::string other_log = dir.tmp.write("client-2025-01-01T00-00-00.000.log", "x");
  set_mtime_back(other, 10 * 24h);
  set_mtime_back(other_log, 10 * 24h);
  {
    // Compression is off here, yet the old .gz backup has to go as well.
    RotatingFile f(dir.log, {.max_age = 48h});
    ASSERT_TRUE(f.write(line(0)));
    ASSERT_TRUE(f.Close());
  }
  EXPECT_THAT(dir.files(), ElementsAre("client-2025-01-01T00-00-00.000.log", path::base(fresh),
                                       "server-notes.log", "server.log"));
}

TEST(RotatingFile, NoLimitsKeepEverything) {
  LogDir dir;
  const std::string old = dir.backup_at("2025-01-01T00-00-00.000");
  dir.tmp.write(path::base(old), "old lines\n");
  set_mtime_back(old, 1000 * 24h);
  {
    // Zero switches a limit off; it does not mean "nothing allowed". All 5000 bytes stay in one
    // file, and the backup last written 1000 days ago survives.
    RotatingFile f(dir.log, {.max_size = 0, .max_age = 0s, .max_backups = 0});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.write(line(i)));
    ASSERT_TRUE(f.Close());
  }
  EXPECT_THAT(dir.backups(), ElementsAre(path::base(old)));
  EXPECT_EQ(dir.tmp.read("server.log"), lines(0, 50));
}

TEST(RotatingFile, LinesAfterCloseAreDropped) {
  LogDir dir;
  RotatingFile f(dir.log, {});
  ASSERT_TRUE(f.write(line(0)));
  ASSERT_TRUE(f.Close());
  // A write after Close reports the full length as if it had been written, so a late caller sees
  // no error while the file stays as it was.
  auto n = f.write(line(1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, line(1).size());
  EXPECT_EQ(dir.tmp.read("server.log"), line(0));
  // Closing a second time succeeds too.
  EXPECT_TRUE(f.Close());
}

// Rotations follow each other within the same millisecond here: no backup may take another's name.
TEST(RotatingFile, ConcurrentWritersLoseNoLineAcrossRotations) {
  LogDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  {
    // Five lines fit in a file, so the 1600 lines fill 320 files through 319 rotations.
    RotatingFile f(dir.log, {.max_size = 500});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The file is
      // captured by reference, which holds because the threads are joined before it is destroyed.
      writers.emplace_back([&f, t] {
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(f.write(line(t * kLines + i)));
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(f.Close());
  }
  std::map<std::string, int> seen;
  for (const std::string& file : dir.files()) {
    const std::string content = dir.tmp.read(file);
    EXPECT_LE(content.size(), 500u) << file;
    for (const std::string& l : text::split(content, "\n")) {
      // The split takes the newlines away and leaves an empty piece at the end. The newline is put
      // back so that the keys equal what line() returns.
      if (!l.empty()) ++seen[l + "\n"];
    }
  }
  // Checked before the loop, whose seen[...] would add missing keys. The size shows that no line
  // is lost or torn; the counts show that none was written twice.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int i = 0; i < kThreads * kLines; ++i) EXPECT_EQ(seen[line(i)], 1) << i;
}

}  // namespace
}  // namespace tessarune::obs
