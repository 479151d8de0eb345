/*
 * Checks the file layer under the session store: which session ids are accepted, how lines are
 * read back, and how rows are appended, flushed and whole files replaced. The tests work on real
 * files in a temporary folder and compare exact bytes and error texts. Disk failures come from a
 * process-wide fault hook that sees each step before it counts as done, so a test installs it in a
 * scope and lets it go before checking recovery. In the shared-flush test the hook also runs on
 * another thread, and flush_noted has to return before the results of a round are read.
 */
#include "storage/filestore/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {
namespace {

using testing::TempDir;

TEST(SessionID, Rule) {
  const std::string good = "0b8f3c1e-2f4a-4d5b-9c6d-7e8f9a0b1c2d";
  // The expected texts also fix the order of the checks: 65 letters are "too long" and "../" plus
  // a uuid has "path separators", though neither is a uuid either. The last four do parse as uuids
  // but are refused for their spelling, so one session can't be reached under several names. The
  // backslash appears doubled because the message quotes and escapes the id.
  const struct {
    std::string id;
    std::string want;  // "" = accepted; a trailing "*" matches a prefix
  } cases[] = {
      {good, ""},
      {"", "session id is empty"},
      {std::string(65, 'a'), "session id is too long"},
      {"../" + good, "session id \"../" + good + "\" contains path separators"},
      {"a/b", "session id \"a/b\" contains path separators"},
      {"a\\b", "session id \"a\\\\b\" contains path separators"},
      {"x..y", "session id \"x..y\" contains path separators"},
      {"word", "session id is not a uuid: *"},
      {"0b8f3c1e-2f4a-4d5b-9c6d-7e8f9a0b1c2g", "session id is not a uuid: *"},
      {"0B8F3C1E-2F4A-4D5B-9C6D-7E8F9A0B1C2D", "session id is not in canonical form"},
      {"{" + good + "}", "session id is not in canonical form"},
      {"urn:uuid:" + good, "session id is not in canonical form"},
      {"0b8f3c1e2f4a4d5b9c6d7e8f9a0b1c2d", "session id is not in canonical form"},
  };
  for (const auto& c : cases) {
    auto r = validateID(c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.id << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.id;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << r.error().message();
      // The size of want includes the "*", so a longer message has at least two characters after
      // the fixed prefix.
      EXPECT_GT(r.error().message().size(), c.want.size()) << "the parser's reason follows";
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

std::vector<std::string> read_all(const std::string& path, std::optional<Error>* err = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd);
  std::vector<std::string> out;
  while (auto line = reader.next()) out.emplace_back(*line);
  // next() ends the loop both at the end of the file and on a failure; only err(), asked after the
  // loop, tells the two apart.
  if (err != nullptr) *err = reader.err();
  ::close(fd);
  return out;
}

TEST(LineReader, LinesAcrossBufferGrowthAndAnUnendedLastLine) {
  TempDir dir;
  const std::string big(200 * 1024, 'x');  // past the first 64 KiB buffer
  const std::string path = dir.write("f", "one\n\n" + big + "\nlast");
  std::optional<Error> err;
  const auto got = read_all(path, &err);
  EXPECT_FALSE(err);
  // A blank line comes back as an empty string instead of being dropped, and the last line counts
  // without a line feed.
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", big, "last"}));
}

TEST(LineReader, EightMiBIsTheLongestLine) {
  TempDir dir;
  std::optional<Error> err;
  // The line feed isn't part of the limit: exactly kMaxLineBytes characters plus a feed is still
  // accepted, and one character more is an error.
  const std::string at_limit(kMaxLineBytes, 'a');
  EXPECT_EQ(read_all(dir.write("ok", at_limit + "\nnext\n"), &err),
            (std::vector<std::string>{at_limit, "next"}));
  EXPECT_FALSE(err);

  const auto got =
      read_all(dir.write("long", "first\n" + std::string(kMaxLineBytes + 1, 'b') + "\nafter\n"), &err);
  EXPECT_EQ(got, std::vector<std::string>{"first"}) << "reading stops at the long line";
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "line longer than 8388608 bytes");
}

// A reader told to skip longer lines passes each over whole, wherever the buffer cuts it, counts
// it, and reads on.
TEST(LineReader, SkippedLongerLinesAreCountedAndTheReadingGoesOn) {
  TempDir dir;
  constexpr size_t kMax = 100;
  const std::string at_limit(kMax, 'a');
  const std::string over(kMax + 1, 'b');
  const std::string far_over(3 * kLineBufferStart + 7, 'c');  // many buffer fills long
  // Three lines are over the limit: one by a single byte, and the long one twice, the second time
  // without a line feed at the end of the file. The line of exactly 100 bytes and the blank one
  // must survive between them.
  const std::string path =
      dir.write("f", "first\n" + over + "\n" + at_limit + "\n" + far_over + "\n\nlast\n" + far_over);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, kMax);
  std::vector<std::string> got;
  // Skipping is turned on only after a first line was read, so the switch must work in the middle
  // of a file and lose nothing already buffered.
  got.emplace_back(*reader.next());
  reader.skip_longer_lines();
  while (auto line = reader.next()) got.emplace_back(*line);
  ::close(fd);
  EXPECT_FALSE(reader.err());
  EXPECT_EQ(got, (std::vector<std::string>{"first", at_limit, "", "last"}));
  EXPECT_EQ(reader.skipped(), 3) << "an unended last line is skipped too";
}

TEST(AppendLine, EndsAnUnfinishedLastLineFirst) {
  TempDir dir;
  const std::string path = dir.write("rows.jsonl", "{\"a\":1}\n{\"b\":");  // a write cut short
  ASSERT_TRUE(append_line(path, "{\"c\":3}", {}));
  // The cut row stays as a broken line of its own. Without the added line feed the new row would
  // run into it as {"b":{"c":3} and both would be lost.
  EXPECT_EQ(dir.read("rows.jsonl"), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
  ASSERT_TRUE(append_line(path, "{\"d\":4}", {}));
  EXPECT_EQ(dir.read("rows.jsonl"), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n{\"d\":4}\n")
      << "a whole last line is left alone";
}

// A write that fills the disk half way, or a flush that fails, cuts the file back to what it held:
// no part of the line stays, and the next append stands on a line of its own.
TEST(AppendLine, AFailedAppendLeavesNothingOfItsLine) {
  const struct {
    std::string before;
    Step failing;
    std::string want;
  } cases[] = {
      {"{\"a\":1}\n", Step::write, "append to {path}: no space left on device"},
      {"{\"a\":1}\n", Step::sync, "sync {path}: no space left on device"},
      {"{\"a\":1}\n{\"b\":", Step::write, "append to {path}: no space left on device"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.write("rows.jsonl", c.before);
    {
      // Only the chosen step fails. A failing write reports half its bytes as written, so a write
      // of 8 bytes would leave 4 in the file, and the append has to take those back out.
      testing::Faults full([&](Step step, const std::string&, size_t bytes) {
        return step == c.failing ? Fault{.err = ENOSPC, .written = bytes / 2} : Fault{};
      });
      auto r = append_line(path, "{\"c\":3}", {.sync = true});
      ASSERT_FALSE(r);
      std::string want = c.want;
      want.replace(want.find("{path}"), 6, path);
      EXPECT_EQ(r.error().message(), want);
    }
    // In the third case this covers the line feed that would have ended the unfinished row: it
    // goes too, and the file is again cut short exactly as before.
    EXPECT_EQ(dir.read("rows.jsonl"), c.before);
    // The hook went with the scope above, so this append meets a working disk and shows that the
    // failure left the file usable.
    ASSERT_TRUE(append_line(path, "{\"d\":4}", {.sync = true}));
    const std::string ended = c.before.ends_with('\n') ? c.before : c.before + "\n";
    EXPECT_EQ(dir.read("rows.jsonl"), ended + "{\"d\":4}\n");
  }
}

TEST(AppendLine, CreatesOnlyWhenAskedAndNeverTheFolder) {
  TempDir dir;
  auto r = append_line(dir / "missing.jsonl", "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir / "missing.jsonl" + ": no such file or directory");
  ASSERT_TRUE(append_line(dir / "new.jsonl", "x", {.create = true, .sync = true}));
  EXPECT_EQ(dir.read("new.jsonl"), "x\n");
  // Asking for creation covers the file only; a missing folder stays missing and the append fails.
  EXPECT_FALSE(append_line(dir / "gone/new.jsonl", "x", {.create = true}));
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ReplaceFile, ReplacesWholeAndCleansUp) {
  TempDir dir;
  const std::string path = dir.write("state.json", "old");
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(dir.read("state.json"), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  dir.write("busy/keep", "x");  // a non-empty folder cannot be renamed over
  // Tells the caller how far the replacement got. Here the temporary file was written and the
  // final rename failed, so the target is untouched.
  ReplaceStep step{};
  auto r = replace_file(dir / "busy", "data", &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, ReplaceStep::rename);
  EXPECT_TRUE(r.error().message().starts_with("rename " + dir / "busy.tmp " + dir / "busy: "))
      << r.error().message();
  // The temporary file is removed on failure as well, so no leftover stands next to the target.
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

}  // namespace
}  // namespace tessarune::filestore

namespace tessarune::filestore {
namespace {

// Rows noted for the shared flusher are written at once and flushed in a round of their own
// thread; a round's failed flush is returned by the file's next append, which writes nothing.
TEST(SharedFlush, RowsAreFlushedInARoundAndAFailedFlushIsReported) {
  TempDir dir;
  const std::string a = dir / "a.jsonl", b = dir / "b.jsonl";
  // The hook runs on the flusher's thread while the test thread reads the list, so both take this
  // lock. For the same reason the switch that makes flushes fail is atomic.
  std::mutex mu;
  std::vector<std::string> synced;
  std::thread::id caller = std::this_thread::get_id();
  bool synced_by_caller = false;
  std::atomic<bool> full{false};
  // Declared after everything it captures, so it is destroyed first and the hook is gone before
  // the lock and the list are.
  testing::Faults seen([&](Step step, const std::string& path, size_t) {
    if (step != Step::sync) return Fault{};
    std::lock_guard lock(mu);
    synced.push_back(path);
    synced_by_caller = synced_by_caller || std::this_thread::get_id() == caller;
    // Only b can fail, which lets the end of the test check that one file's failure isn't charged
    // to another.
    return full && path == b ? Fault{.err = EIO} : Fault{};
  });

  for (const std::string& p : {a, b, a})
    ASSERT_TRUE(append_line(p, "{}", {.create = true, .flush_soon = true}));
  EXPECT_EQ(dir.read("a.jsonl"), "{}\n{}\n") << "written before the append returns";
  // Waits for the round; before it returns, the counts below could still be missing a flush.
  flush_noted();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(synced.begin(), synced.end(), a), 1) << "one round flushes a file once";
    EXPECT_EQ(std::count(synced.begin(), synced.end(), b), 1);
    EXPECT_FALSE(synced_by_caller) << "no writer waits on the disk";
  }

  full = true;
  // This append succeeds although its flush is going to fail: the row is already written, and the
  // error only becomes known in the round.
  ASSERT_TRUE(append_line(b, "{\"n\":2}", {.flush_soon = true}));
  flush_noted();
  auto refused = append_line(b, "{\"n\":3}", {.flush_soon = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync " + b + ": input/output error");
  EXPECT_EQ(dir.read("b.jsonl"), "{}\n{\"n\":2}\n") << "the refused row is not written";
  full = false;
  // The refused append took the failure with it, so this one goes through. The caller has to
  // append the refused row again if it still wants it.
  ASSERT_TRUE(append_line(b, "{\"n\":4}", {.flush_soon = true})) << "the failure is reported once";
  EXPECT_FALSE(take_flush_failure(a));
}

}  // namespace
}  // namespace tessarune::filestore
