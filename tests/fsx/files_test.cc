// ls, read_file, write_file and edit_file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "fsx/fsx.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace tessarune::fsx {
namespace {

using framework::FileInfo;
using test::make_local;
using testing::TempDir;

std::vector<std::string> paths(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const FileInfo& e : entries) out.push_back(e.path);
  return out;
}

// Follows symbolic links and masks off the file type, leaving the permission bits with setuid,
// setgid and sticky.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// --- ls ------------------------------------------------------------------------------------------

TEST(Ls, EntriesInNameOrderWithDetails) {
  TempDir t;
  t.write("b.txt", "12345");
  t.write("a/inner.txt", "");
  ASSERT_EQ(::symlink((t / "a").c_str(), (t / "c-link").c_str()), 0);
  auto l = make_local(t.path());
  auto entries = l->ls_info(Context(), {.path = ""});
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // Only the top level is listed, so a/inner.txt does not appear. A directory carries a trailing
  // slash, while the link to one does not.
  EXPECT_EQ(paths(*entries), (std::vector<std::string>{"a/", "b.txt", "c-link"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_FALSE((*entries)[2].is_dir);  // a link to a directory is a link
  EXPECT_EQ((*entries)[1].size, 5);
  struct stat st {};
  ASSERT_EQ(::stat((t / "b.txt").c_str(), &st), 0);
  // The expected time is built from whole seconds in the local zone, so the fraction the file
  // system may keep is not part of the entry. The next line checks that separately.
  EXPECT_EQ((*entries)[1].mod_time, Time::from_unix(st.st_mtim.tv_sec).local().rfc3339());
  EXPECT_EQ(Time::parse_rfc3339((*entries)[1].mod_time).value().nanos(), 0);
}

TEST(Ls, MissingDirectoryIsEmptyAndAFileFails) {
  TempDir t;
  t.write("f.txt", "x");
  auto l = make_local(t.path());
  // A missing directory is a successful, empty listing, so a caller cannot tell it from a
  // directory without entries. A path that exists but is a file is an error.
  auto missing = l->ls_info(Context(), {.path = "nope"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  auto file = l->ls_info(Context(), {.path = "f.txt"});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "failed to read directory: open " + t / "f.txt" + ": not a directory");
}

TEST(Ls, CapsAt200Entries) {
  // The three sizes sit at the cap, one above it and well above it. With 201 files the result
  // still has 201 entries, but the last is the notice "1 more entries" in place of f200; with 250
  // it says 50.
  for (int n : {200, 201, 250}) {
    TempDir t;
    // The zero padding makes name order equal to number order, so f199 is the 200th entry.
    for (int i = 0; i < n; ++i) t.write(fmt::format("f{:03}", i), "");
    auto entries = make_local(t.path())->ls_info(Context(), {.path = ""});
    ASSERT_TRUE(entries.has_value());
    if (n == 200) {
      EXPECT_EQ(entries->size(), 200u);
      EXPECT_EQ(entries->back().path, "f199");
    } else {
      ASSERT_EQ(entries->size(), 201u) << n;
      EXPECT_EQ((*entries)[199].path, "f199");
      EXPECT_EQ(entries->back().path, fmt::format("\u2026 {} more entries; list a narrower path", n - 200));
    }
  }
}

TEST(Ls, EndedContextStops) {
  TempDir t;
  t.write("a", "");
  auto [ctx, cancel] = with_cancel(Context());
  // Cancelled before the call, so the listing has to notice a context that has already ended, even
  // for a directory with a single entry.
  cancel();
  auto r = make_local(t.path())->ls_info(ctx, {.path = ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

// --- read_file -----------------------------------------------------------------------------------

TEST(Read, LineWindows) {
  TempDir t;
  t.write("five.txt", "one\ntwo\nthree\nfour\nfive\n");
  t.write("open-end.txt", "a\nlast line");
  t.write("crlf.txt", "a\r\nb\r\n");
  t.write("empty.txt", "");
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += std::to_string(i) + "\n";
  t.write("many.txt", many);
  auto l = make_local(t.path());
  struct Case {
    std::string file;
    int first, limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"five.txt", 0, 0, "one\ntwo\nthree\nfour\nfive"},
      {"five.txt", -3, 2, "one\ntwo"},
      {"five.txt", 2, 2, "two\nthree"},
      {"five.txt", 5, 10, "five"},
      {"five.txt", 6, 10, ""},
      {"open-end.txt", 1, 0, "a\nlast line"},
      {"open-end.txt", 2, 1, "last line"},
      {"crlf.txt", 1, 0, "a\r\nb\r"},
      {"empty.txt", 1, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = l->read(Context(), {.file_path = c.file, .first_line = c.first, .limit = c.limit});
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().message();
    EXPECT_EQ(r->content, c.want) << c.file << " " << c.first << " " << c.limit;
  }
  // A limit below 1 reads 2000 lines.
  auto r = l->read(Context(), {.file_path = "many.txt"});
  ASSERT_TRUE(r.has_value());
  // The content has no final newline, so splitting gives no empty last part and the count is
  // exactly the number of lines. The file has 2500, so the default limit is what stops the read.
  EXPECT_EQ(text::split(r->content, "\n").size(), 2000u);
  EXPECT_TRUE(r->content.ends_with("\n2000"));
}

TEST(Read, FailuresName) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "dir"));
  auto l = make_local(t.path());
  auto missing = l->read(Context(), {.file_path = "nope.txt"});
  ASSERT_FALSE(missing.has_value());
  // The request was relative, but the message names the full path under the root.
  EXPECT_EQ(missing.error().message(), "file not found: " + t / "nope.txt");
  auto dir = l->read(Context(), {.file_path = "dir"});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "failed to open file: open " + t / "dir" + ": is a directory");
}

// A FIFO without a writer would hang the call, a device would never end: both are refused at once.
TEST(Read, RefusesFifosAndDevices) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  auto l = make_local(t.path());
  // /dev/null would end at once, yet it is refused like the others: the rule is that the file must
  // be regular, not that reading it would end.
  for (const std::string& p : {t / "pipe", std::string("/dev/zero"), std::string("/dev/null")}) {
    auto r = l->read(Context(), {.file_path = p});
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message(), "failed to open file: open " + p + ": not a regular file");
  }
}

// Files under /proc report a size of 0 and still have content.
TEST(Read, ASizeOfZeroIsNotTrusted) {
  TempDir t;
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // A precondition of the test: with any other size the read below would prove nothing. The path
  // also lies outside the root, so this read is not confined to it.
  ASSERT_EQ(st.st_size, 0);
  auto r = make_local(t.path())->read(Context(), {.file_path = "/proc/self/status"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->content.starts_with("Name:")) << r->content;
}

// A file of one enormous line is cut at the byte cap, on a character boundary, with a notice.
TEST(Read, CapsTheBytesOfOneAnswer) {
  TempDir t;
  std::string huge = "x";
  while (huge.size() < 2 * kReadByteCap) huge += "\u00e9\u4e2d";  // 2- and 3-byte characters
  t.write("huge.txt", huge + "\nsecond line\n");
  // With its newline this file is exactly kReadByteCap bytes, the largest size shown here to come
  // back whole and without a notice.
  t.write("fits.txt", std::string(kReadByteCap - 1, 'a') + "\n");
  auto l = make_local(t.path());
  auto r = l->read(Context(), {.file_path = "huge.txt"});
  ASSERT_TRUE(r.has_value());
  const std::string notice = fmt::format(
      "\n\u2026 the read stopped at its cap of {} bytes; read fewer lines or start at a later line",
      kReadByteCap);
  ASSERT_TRUE(r->content.ends_with(notice));
  const std::string body = r->content.substr(0, r->content.size() - notice.size());
  EXPECT_LE(body.size(), kReadByteCap);
  // The longest character here has 3 bytes, so stepping back to a boundary gives up at most 2. The
  // body is therefore between cap - 2 and cap bytes long.
  EXPECT_GT(body.size(), kReadByteCap - 3);
  EXPECT_TRUE(text::valid_utf8(body));
  EXPECT_EQ(body, huge.substr(0, body.size()));

  auto fits = l->read(Context(), {.file_path = "fits.txt"});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->content, std::string(kReadByteCap - 1, 'a'));
}

// --- write_file ----------------------------------------------------------------------------------

TEST(Write, CreatesParentsAndKeepsTheMode) {
  TempDir t;
  auto l = make_local(t.path());
  ASSERT_TRUE(l->write(Context(), {.file_path = "deep/er/new.txt", .content = "hello"}).has_value());
  EXPECT_EQ(t.read("deep/er/new.txt"), "hello");
  // The mask can only be read by setting it, so it is set to 0 and put back on the next line. The
  // expected modes depend on it: a mask of 022 gives 0644 and 0755, while 077 gives 0600 and 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(t / "deep/er/new.txt"), 0644 & ~mask);
  EXPECT_EQ(mode_of(t / "deep/er"), 0755 & ~mask);

  const std::string script = t.write("run.sh", "#!/bin/sh\n");
  // 0750 differs from the 0644 a new file starts from, so finding it again after the write shows
  // that the mode was carried over and not made anew.
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  ASSERT_TRUE(l->write(Context(), {.file_path = "run.sh", .content = "#!/bin/sh\necho hi\n"}).has_value());
  EXPECT_EQ(t.read("run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(script), 0750u);
  EXPECT_EQ(fs::list_dir(t.path()).value(),
            (std::vector<std::string>{"deep", "run.sh"}));  // no temporary left
}

TEST(Write, RefusesToReplaceADirectory) {
  TempDir t;
  t.write("d/keep.txt", "k");
  auto w = make_local(t.path())->write(Context(), {.file_path = "d", .content = "x"});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "failed to open file for writing: open " + t / "d" + ": is a directory");
  // A refused write must leave the directory and what is in it as they were.
  EXPECT_EQ(t.read("d/keep.txt"), "k");
}

// The file-size limit makes the write fail half-way, as a full disk would: the old file stays whole.
class WriteFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return an error that the backend can report.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
  }
  // The limit and the signal handler belong to the whole process, so later tests would inherit
  // them. The test calls this itself before its checks and gtest calls it again afterwards; the
  // second run sets the same saved values once more.
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  void limit_file_size(rlim_t bytes) {
    rlimit lim = old_limit_;
    // Only the soft limit is lowered. The hard limit stays as it was, so TearDown can raise the
    // soft one again without special rights.
    lim.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  rlimit old_limit_{};
  sighandler_t old_handler_{};
};

TEST_F(WriteFailure, LeavesTheOldFileWhole) {
  TempDir t;
  const std::string original = "the original content\n";
  t.write("notes.txt", original);
  t.write("code.txt", "alpha beta\n");
  auto l = make_local(t.path());
  // Comes after the files are set up. Both new contents are over 64 KiB, so each write can get
  // through at most the first 1024 bytes.
  limit_file_size(1024);
  auto w = l->write(Context(), {.file_path = "notes.txt", .content = std::string(64 << 10, 'z')});
  auto e = l->edit(Context(),
                   {.file_path = "code.txt", .old_string = "beta", .new_string = std::string(64 << 10, 'b')});
  // Lifts the limit before the checks, so a report that gtest writes to a file is not cut off by
  // it. The results are already held in w and e.
  TearDown();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "failed to write to file: write " + t / "notes.txt" + ": file too large");
  EXPECT_EQ(t.read("notes.txt"), original);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "failed to write to file: write " + t / "code.txt" + ": file too large");
  EXPECT_EQ(t.read("code.txt"), "alpha beta\n");
  // The listing must show just the two files, so a partly written temporary has to be removed on
  // failure too.
  EXPECT_EQ(fs::list_dir(t.path()).value(), (std::vector<std::string>{"code.txt", "notes.txt"}));
}

TEST(Write, ConfigurationFilesGoThroughTheGateInsideTheWriteRoots) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "proj/config"));
  ASSERT_TRUE(fs::make_dirs(t / "other-config"));
  // This gate's directory lies inside the project root and the next one's lies outside it. Using
  // each with the same root shows which rule is applied first.
  auto gate = std::make_shared<test::FakeGate>(t / "proj/config");
  auto outside_gate = std::make_shared<test::FakeGate>(t / "other-config");
  auto l = make_local(t / "proj", {.gate = gate});
  ASSERT_TRUE(l->write(Context(), {.file_path = "config/agent.yaml", .content = "name: a\n"}).has_value());
  ASSERT_EQ(gate->writes().size(), 1u);
  EXPECT_EQ(gate->writes()[0].path, t / "proj/config/agent.yaml");
  EXPECT_EQ(gate->writes()[0].content, "name: a\n");
  EXPECT_EQ(gate->writes()[0].base, "");
  EXPECT_FALSE(fs::exists(t / "proj/config/agent.yaml"));  // the gate, not the backend, writes it

  auto l2 = make_local(t / "proj", {.gate = outside_gate});
  auto w = l2->write(Context(), {.file_path = t / "other-config/x.yaml", .content = "x"});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().ends_with("is outside the project root " + text::quote(t / "proj")));
  // The root check comes before the gate: a path the gate covers is still refused when it lies
  // outside the write root, and the gate gets no write for it.
  EXPECT_TRUE(outside_gate->writes().empty());
}

// --- edit_file -----------------------------------------------------------------------------------

TEST(Edit, ReplacesOnceOrAll) {
  TempDir t;
  auto l = make_local(t.path());
  struct Case {
    std::string content, old_s, new_s;
    bool all;
    std::string want_error, want_content;
  };
  // Occurrences are taken from left to right, each search starting after the last match: "aaaa"
  // matches "aa" at 0 and 2, which gives "bb". Without replace_all a second match is an error and
  // not a replacement of the first.
  const std::vector<Case> cases = {
      {"a cat sat", "cat", "dog", false, "", "a dog sat"},
      {"cat cat", "cat", "dog", false,
       "string 'cat' appears multiple times. Use replace_all=True to replace all occurrences", "cat cat"},
      {"cat cat", "cat", "dog", true, "", "dog dog"},
      {"aaaa", "aa", "b", true, "", "bb"},  // occurrences do not overlap
      {"a cat", "dog", "cow", false, "string not found in file: 'dog'", "a cat"},
      {"a cat", "", "cow", false, "old string is required", "a cat"},
      {"a cat", "cat", "cat", false, "new string must be different from old string", "a cat"},
  };
  for (const Case& c : cases) {
    const std::string f = t.write("f.txt", c.content);
    // A mode unlike the default for new files, set again for each case, so the check at the end of
    // the loop covers successful and refused edits alike.
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    auto e =
        l->edit(Context(),
                {.file_path = "f.txt", .old_string = c.old_s, .new_string = c.new_s, .replace_all = c.all});
    if (c.want_error.empty()) {
      EXPECT_TRUE(e.has_value()) << c.content << ": " << e.error().message();
    } else {
      ASSERT_FALSE(e.has_value()) << c.content;
      EXPECT_EQ(e.error().message(), c.want_error);
    }
    // Checked for the failing cases as well, where the content must be unchanged.
    EXPECT_EQ(t.read("f.txt"), c.want_content);
    EXPECT_EQ(mode_of(f), 0600u);
  }
  auto missing = l->edit(Context(), {.file_path = "nope.txt", .old_string = "a", .new_string = "b"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to read file: open " + t / "nope.txt" + ": no such file or directory");
}

TEST(Edit, ThroughTheGateWithTheRevisionRead) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "config"));
  auto gate = std::make_shared<test::FakeGate>(t / "config");
  // The text is stored together with revision "r7". The edit has to take both from the gate and
  // hand the revision back as the base of its write.
  gate->put(t / "config/a.yaml", "model: old\nmodel: old\n", "r7");
  auto l = make_local(t.path(), {.gate = gate});
  auto e =
      l->edit(Context(),
              {.file_path = "config/a.yaml", .old_string = "old", .new_string = "new", .replace_all = true});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // Both occurrences are replaced in memory first, so the gate sees a single write with the
  // finished text.
  ASSERT_EQ(gate->writes().size(), 1u);
  EXPECT_EQ(gate->writes()[0].content, "model: new\nmodel: new\n");
  EXPECT_EQ(gate->writes()[0].base, "r7");
}

}  // namespace
}  // namespace tessarune::fsx
