/*
 * Runs a Logger against real files in a temporary directory and reads them back to check what
 * reached the disk. The cases take a logger through opening, stamped lines, raw writes, rotation
 * at kMaxBytes and Close, and cover a logger without a file and opens that fail. The rotation
 * cases first fill the file close to the limit, so the size of the next write decides whether the
 * old content moves to a numbered file.
 */
#include "desktop/logging/logging.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::logging {
namespace {

using testing::TempDir;

// Ten characters of date, a blank, eight of time and a blank: 10 + 1 + 8 + 1 = 20.
constexpr size_t kStampBytes = 20;  // "2026-12-20 00:52:32 "

// A failed open marks the test as failed but does not end it: the caller goes on with an absent
// Logger, whose calls do nothing.
Logger open(const std::string& path) {
  auto log = New(path);
  EXPECT_TRUE(log.has_value()) << log.error().message();
  return log.value_or(Logger());
}

TEST(Logger, PrintfWritesOneStampedLineAndWriteRawBytes) {
  TempDir dir;
  const std::string path = dir / "logs/desktop.log";
  Logger log = open(path);
  log.Printf("app: desktop {} starting in {}", "v0.2.6", "en");
  log.Printf("proc: two\nlines");
  auto n = log.Write("raw child output without a line end");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 35u);
  ASSERT_TRUE(log.Close());
  log.Printf("dropped after Close");
  // A closed logger still reports the full length, here 11, although nothing reaches the file.
  EXPECT_EQ(log.Write("dropped too").value_or(0), 11u);

  // regex_match must cover the whole file, so either text dropped after Close would break the
  // match. The line break inside the second message gets no stamp of its own.
  const std::regex want(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d app: desktop v0\.2\.6 starting in en
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d proc: two
lines
raw child output without a line end)");
  EXPECT_TRUE(std::regex_match(dir.read("logs/desktop.log"), want)) << dir.read("logs/desktop.log");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Logger, AbsentDoesNothing) {
  Logger log;
  EXPECT_FALSE(log.present());
  log.Printf("nowhere {}", 1);
  EXPECT_EQ(log.Write("12345").value_or(0), 5u);
  EXPECT_TRUE(log.Close());
}

TEST(Logger, RotatesBeforeALineThatWouldPassTheLimit) {
  TempDir dir;
  const std::string old(2'097'100, 'o');
  const std::string path = dir.write("desktop.log", old);
  for (int i = 1; i <= 5; ++i) dir.write("desktop.log." + std::to_string(i), "old " + std::to_string(i));
  Logger log = open(path);
  // The 6 stands for the five bytes of "app: " and the line end: 20 + 5 + 74 + 1 = 100. With the
  // 2,097,100 bytes already there the file would reach 2,097,200.
  const std::string message = "app: " + std::string(100 - kStampBytes - 6, 'n');  // a 100-byte line
  log.Printf("{}", message);

  const std::string fresh = dir.read("desktop.log");
  EXPECT_EQ(fresh.size(), 100u);
  EXPECT_TRUE(fresh.ends_with(" " + message + "\n"));
  EXPECT_EQ(dir.read("desktop.log.1"), old);
  // Each older file moves up one number, so "old 1" ends in desktop.log.2 and "old 5" drops out.
  for (int i = 2; i <= 5; ++i) {
    EXPECT_EQ(dir.read("desktop.log." + std::to_string(i)), "old " + std::to_string(i - 1));
  }
  EXPECT_FALSE(fs::exists(dir / "desktop.log.6"));
}

TEST(Logger, LimitEdges) {
  TempDir dir;
  // Up to the limit exactly: no rotation.
  const std::string path = dir.write("desktop.log", std::string(kMaxBytes - 10, 'x'));
  // The logger has to count what the file held before it was opened: kMaxBytes - 10 there plus 10
  // written is exactly the limit.
  Logger log = open(path);
  ASSERT_EQ(log.Write("0123456789").value_or(0), 10u);
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_EQ(dir.read("desktop.log").size(), static_cast<size_t>(kMaxBytes));

  // One byte more rotates first; a chunk longer than the limit goes whole into a fresh file.
  ASSERT_EQ(log.Write("y").value_or(0), 1u);
  EXPECT_EQ(dir.read("desktop.log"), "y");
  // The file holding "y" moves to .1 and pushes the full one on to .2.
  const std::string huge(kMaxBytes + 5, 'h');
  ASSERT_EQ(log.Write(huge).value_or(0), huge.size());
  EXPECT_EQ(dir.read("desktop.log"), huge);
  EXPECT_EQ(dir.read("desktop.log.1"), "y");
  EXPECT_EQ(dir.read("desktop.log.2").size(), static_cast<size_t>(kMaxBytes));
}

// A reopen that fails ends logging to the file: lines are dropped and raw writes still report
// every byte, so children writing into the log never see an error.
TEST(Logger, AfterAFailedReopen) {
  TempDir dir;
  const std::string path = dir / "logs/desktop.log";
  Logger log = open(path);
  log.Printf("app: before");
  ASSERT_TRUE(fs::remove_all(dir / "logs"));
  dir.write("logs", "a file where the directory was: the reopen cannot make it");
  // This chunk alone passes the limit, so the write has to rotate and reopen, which fails on the
  // file now standing at logs.
  const std::string chunk(kMaxBytes + 1, 'c');
  auto n = log.Write(chunk);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, chunk.size());

  ASSERT_TRUE(fs::remove(dir / "logs"));
  dir.write("logs/keep", "");  // the directory is back: nothing may write into it
  log.Printf("app: after");
  EXPECT_EQ(log.Write("more").value_or(0), 4u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(New, Failures) {
  TempDir dir;
  // A regular file cannot be a parent directory, so creating the directory fails and the message
  // names that directory, not the log file.
  dir.write("file", "x");
  auto create = New(dir / "file/desktop.log");
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(create.error().message().starts_with("logging: create " + dir / "file" + ": "))
      << create.error().message();

  // Here the parent directory is fine and the open itself fails, so the message names the full
  // path.
  dir.write("logs/desktop.log/inside", "a directory in the file's place");
  auto open = New(dir / "logs/desktop.log");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().message().starts_with("logging: open " + dir / "logs/desktop.log" + ": "))
      << open.error().message();
}

}  // namespace
}  // namespace tessarune::desktop::logging
