/*
 * Builds small archives, unpacks them into a real directory and compares what lands on disk, path
 * by path, with an exact list, so a stray file fails a test just as a missing one does. It also
 * covers the two neighbours of unpack: safeJoin, which turns an entry's name into a target path,
 * and findBinary, which looks for the program in the unpacked tree. Tests that inspect the
 * destination after several archives start each one from an empty directory, because leftovers
 * would show in the next result.
 */
#include "desktop/binary/unpack.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archives.h"
#include "base/fs.h"
#include "desktop/binary/binary.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::binary {
namespace {

using tessarune::testing::TempDir;
using testing::Entry;
using testing::Format;
using testing::make_archive;
using testing::tree;

using Kind = Entry::Kind;
using Tree = std::vector<std::string>;

// The directory /d/u is not created here, so these cases are about the path that comes out and not
// about the disk. What counts is where the whole name ends up: "a/../b" climbs but stays inside,
// and "../u" leaves and comes back to /d/u itself, so both are accepted.
TEST(SafeJoin, KeepsEveryNameInsideItsDirectory) {
  struct Case {
    std::string name;
    std::string want;  // the target, or the error text
    bool ok;
  };
  // "../u2/x" gives /d/u2/x, which begins with the same letters as /d/u but is a sibling. A check
  // that compares prefixes without the closing slash would let it through.
  const Case cases[] = {
      {"a/b", "/d/u/a/b", true},
      {"./", "/d/u", true},
      {".", "/d/u", true},
      {"a/../b", "/d/u/b", true},
      {"a//b/./c/", "/d/u/a/b/c", true},
      {"", "binary: the archive has a file with no name", false},
      {"/etc/x", "binary: the archive holds an absolute path (/etc/x)", false},
      {"../x", "binary: the archive holds a path that points outside (../x)", false},
      {"a/../../x", "binary: the archive holds a path that points outside (a/../../x)", false},
      {"..", "binary: the archive holds a path that points outside (..)", false},
      {"../u2/x", "binary: the archive holds a path that points outside (../u2/x)", false},
      {"../u", "/d/u", true},
  };
  for (const Case& c : cases) {
    auto got = safeJoin("/d/u", c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    // One column serves both outcomes. The assertion above has already settled which one applies,
    // and error() is evaluated only when there is no value.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

// The layout a stage uses: <root>/stage/<archive> beside <root>/stage/unpacked, so an escape of one
// or two levels would show on disk.
class Unpacking : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with its own root. Making dest()
  // also makes stage, where the archives are written; if this fails, the test body does not run.
  void SetUp() override { ASSERT_TRUE(fs::make_dirs(dest(), 0700)); }

  std::string dest() const { return root / "stage/unpacked"; }
  // The file name has to carry the ending of the format, since unpack chooses its reader by name:
  // in the tests of unreadable archives, plain text called c.zip gets a zip error and d.rar is
  // refused.
  Result<void> unpack_entries(Format f, const std::vector<Entry>& entries) {
    const std::string name = f == Format::zip ? "stage/r.zip" : "stage/r.tar.gz";
    return unpack(root.write(name, make_archive(f, entries)), dest(), kMaxUnpacked);
  }

  TempDir root;
};

// The archive asks for 0755, 0777, 04755 and 0666, and none of these may reach the disk: what is
// checked ends up as 0700. w/deep and w/deep/er have no entries of their own, so they must be made
// on the way to notes.txt. The "./" entry is the destination itself and adds nothing to the tree.
TEST_F(Unpacking, WritesDirectoriesAndFilesWithOwnModes) {
  for (Format f : {Format::tar_gz, Format::zip}) {
    // A separate directory for each format, so the zip round cannot pass on files left by the tar
    // round.
    TempDir fresh;
    const std::string to = fresh / "u";
    ASSERT_TRUE(fs::make_dirs(to, 0700));
    const std::string archive =
        fresh.write(f == Format::zip ? "r.zip" : "r.tar.gz",
                    make_archive(f, {{.name = "./", .kind = Kind::dir, .mode = 0755},
                                     {.name = "w/", .kind = Kind::dir, .mode = 0777},
                                     {.name = "w/tessarune", .content = "#!/bin/sh\n", .mode = 04755},
                                     {.name = "w/deep/er/notes.txt", .content = "hi", .mode = 0666}}));
    ASSERT_TRUE(unpack(archive, to, kMaxUnpacked)) << static_cast<int>(f);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas of the list would split the macro's arguments.
    EXPECT_EQ(tree(to), (Tree{"w/", "w/deep/", "w/deep/er/", "w/deep/er/notes.txt", "w/tessarune"}));
    EXPECT_EQ(fresh.read("u/w/deep/er/notes.txt"), "hi");
    for (const char* rel : {"w", "w/deep", "w/tessarune", "w/deep/er/notes.txt"}) {
      struct stat st {};
      ASSERT_EQ(::stat((fresh / ("u/" + std::string(rel))).c_str(), &st), 0);
      // The mask 07777 takes in the setuid, setgid and sticky bits. With 0777 a program left at
      // 04700 would pass, although the setuid bit of 04755 had survived.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    }
  }
}

TEST_F(Unpacking, EntriesThatPointOutsideAreRefusedAndNothingLandsOutside) {
  struct Case {
    std::string name;
    std::string text;
  };
  // From stage/unpacked, "../x" would land in stage and "../../x" in the root, both within the
  // tree compared below. The last case is an absolute path into that same root, so a file written
  // there would be seen as well.
  const Case cases[] = {
      {"../x", "binary: the archive holds a path that points outside (../x)"},
      {"a/../../x", "binary: the archive holds a path that points outside (a/../../x)"},
      {"../../x", "binary: the archive holds a path that points outside (../../x)"},
      {"/etc/x", "binary: the archive holds an absolute path (/etc/x)"},
      {root / "abs-x", "binary: the archive holds an absolute path (" + (root / "abs-x") + ")"},
  };
  for (Format f : {Format::tar_gz, Format::zip}) {
    for (const Case& c : cases) {
      // The good entry comes first, which shows that entries are written as they are read: the
      // refusal of the second stops the unpacking but does not take back w/ok.
      auto r =
          unpack_entries(f, {{.name = "w/ok", .content = "fine"}, {.name = c.name, .content = "escaped"}});
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.text);
      const std::string archive = f == Format::zip ? "stage/r.zip" : "stage/r.tar.gz";
      // Lists the whole root and not just dest(), as an escaped file would lie beside or above the
      // destination.
      EXPECT_EQ(tree(root.path()),
                (Tree{"stage/", archive, "stage/unpacked/", "stage/unpacked/w/", "stage/unpacked/w/ok"}))
          << c.name;
      EXPECT_FALSE(fs::exists("/etc/x"));
      // The archive goes too: the tar file would otherwise still be listed when the zip round
      // compares the tree.
      ASSERT_TRUE(fs::remove(root / archive));
      ASSERT_TRUE(fs::remove_all(dest()));
      ASSERT_TRUE(fs::make_dirs(dest(), 0700));
    }
  }
}

// Links are passed over without an error, so the archive as a whole still unpacks. For a link
// entry, content holds the target. If "out" had become a link, writing "out/x" would create a file
// in the other directory; since it was skipped, "out" is made as a plain directory and the file
// stays inside.
TEST_F(Unpacking, LinksAreNeverMadeSoNothingIsReachedThroughThem) {
  TempDir outside;
  auto r =
      unpack_entries(Format::tar_gz, {
                                         {.name = "w/tessarune", .content = "/bin/sh", .kind = Kind::symlink},
                                         {.name = "out", .content = outside.path(), .kind = Kind::symlink},
                                         {.name = "out/x", .content = "through the link"},
                                         {.name = "w/real", .content = "real"},
                                         {.name = "w/hard", .content = "w/real", .kind = Kind::hardlink},
                                     });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tree(dest()), (Tree{"out/", "out/x", "w/", "w/real"}));
  EXPECT_EQ(tree(outside.path()), Tree{});
}

TEST_F(Unpacking, ArchivesThatCannotBeRead) {
  struct Case {
    std::string file;
    std::string bytes;
    std::string text;  // the start of the error
  };
  // Cutting the compressed bytes in half leaves a valid beginning with no end, so the failure
  // comes while reading and not on the first bytes.
  const std::string gz =
      make_archive(Format::tar_gz, {{.name = "w/tessarune", .content = std::string(100000, 'x')}});
  const Case cases[] = {
      {"a.tar.gz", "not gzip at all", "binary: read the archive: "},
      {"b.tar.gz", gz.substr(0, gz.size() / 2), "binary: read the archive: "},
      {"c.zip", "not a zip either", "binary: open the zip: "},
      {"d.rar", "", "binary: I do not know how to unpack d.rar"},
  };
  for (const Case& c : cases) {
    auto r = unpack(root.write(c.file, c.bytes), dest(), kMaxUnpacked);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
  }
  // A file that is not there fails at opening, with a different text from one that opens but holds
  // bad data.
  auto missing = unpack(root / "gone.tar.gz", dest(), kMaxUnpacked);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("binary: open the archive: "))
      << missing.error().message();
}

// The bound counts every file of the archive together, in both formats; the file that would pass
// it is not left behind. A gzip made of many members (a bomb's shape) is read to its end.
TEST_F(Unpacking, TheFilesTogetherStayWithinTheBound) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    Format format;
    std::vector<Entry> entries;
    uint64_t max;
    bool fits;
  };
  const std::string half(600, 'x');
  // The bound is inclusive: 600 + 600 = 1200 fits in 1200 and fails at 1199. In the zip case the
  // first file takes 600 of the 1000 bytes and the second would bring the total to 1200.
  const Case cases[] = {
      {"two files at the bound",
       Format::tar_gz,
       {{.name = "a", .content = half}, {.name = "b", .content = half}},
       1200,
       true},
      {"two files past it",
       Format::tar_gz,
       {{.name = "a", .content = half}, {.name = "b", .content = half}},
       1199,
       false},
      {"a zip past it",
       Format::zip,
       {{.name = "a", .content = half}, {.name = "b", .content = half}},
       1000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::remove_all(dest()));
    ASSERT_TRUE(fs::make_dirs(dest(), 0700));
    const std::string name = c.format == Format::zip ? "stage/r.zip" : "stage/r.tar.gz";
    auto r = unpack(root.write(name, make_archive(c.format, c.entries)), dest(), c.max);
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(tree(dest()), (Tree{"a", "b"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), fmt::format("binary: the archive unpacks to more than {} bytes", c.max));
      // Only the file that broke the bound is removed. "a" had been written in full before it and
      // stays, so a caller that gets this error still has a partly filled directory.
      EXPECT_EQ(tree(dest()), Tree{"a"}) << "the file that passed the bound is removed";
    }
  }
  ASSERT_TRUE(fs::remove_all(dest()));
  ASSERT_TRUE(fs::make_dirs(dest(), 0700));
  const std::string bomb = root.write("stage/bomb.tar.gz", testing::make_gzip_bomb("w/tessarune", 64 * kMiB));
  // Confirms that the archive itself is small, under 1 MiB for 64 MiB of content, so its size on
  // disk says nothing about what it unpacks to.
  EXPECT_LT(fs::read_file(bomb)->size(), kMiB);
  EXPECT_TRUE(unpack(bomb, dest(), 64 * kMiB)) << "a bomb within the bound unpacks whole";
  struct stat st {};
  ASSERT_EQ(::stat((dest() + "/w/tessarune").c_str(), &st), 0);
  // Success alone would not prove that the end was reached: a reader that stops after the first
  // gzip member could report success with a shorter file.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 * kMiB);
  ASSERT_TRUE(fs::remove_all(dest()));
  ASSERT_TRUE(fs::make_dirs(dest(), 0700));
  auto r = unpack(bomb, dest(), 16 * kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "binary: the archive unpacks to more than 16 MiB");
  // The oversized program is gone, but the directory made for it remains. The text above gives the
  // bound in MiB, while the small bounds earlier are given in bytes.
  EXPECT_EQ(tree(dest()), Tree{"w/"});
}

// A regular file in the wrapper directory wins even when another copy exists. Failing that, a
// single file of that name is taken wherever it lies, and two are refused because neither can be
// preferred. The name must match whole and in case, so tessarune.sig, tessarune-desktop and
// Tessarune do not count.
TEST_F(Unpacking, FindsTheOneProgram) {
  const std::string wrapper = "tessarune_v0.3.1_linux_amd64";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string want;  // relative to the unpacked directory; "" when refused
  };
  // A directory called tessarune in the wrapper does not count as the program, and a link there
  // was not unpacked at all, so in both cases the search goes on to bin/tessarune.
  const Case cases[] = {
      {"in the wrapper",
       {{.name = wrapper + "/tessarune"}, {.name = "other/tessarune"}},
       wrapper + "/tessarune"},
      {"at the top level", {{.name = "tessarune"}, {.name = "README.md"}}, "tessarune"},
      {"elsewhere, alone", {{.name = "x/y/tessarune"}, {.name = "x/tessarune.sig"}}, "x/y/tessarune"},
      {"a directory in the wrapper",
       {{.name = wrapper + "/tessarune/", .kind = Kind::dir}, {.name = "bin/tessarune"}},
       "bin/tessarune"},
      {"a symbolic link in the wrapper",
       {{.name = wrapper + "/tessarune", .content = "../bin/tessarune", .kind = Kind::symlink},
        {.name = "bin/tessarune"}},
       "bin/tessarune"},
      {"two elsewhere", {{.name = "a/tessarune"}, {.name = "b/tessarune"}}, ""},
      {"none", {{.name = wrapper + "/tessarune-desktop"}, {.name = "Tessarune"}}, ""},
      {"only a link", {{.name = "tessarune", .content = "/bin/sh", .kind = Kind::symlink}}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::remove_all(dest()));
    ASSERT_TRUE(fs::make_dirs(dest(), 0700));
    ASSERT_TRUE(unpack_entries(Format::tar_gz, c.entries)) << c.what;
    auto found = findBinary(dest(), wrapper, "tessarune");
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.what;
      // No match and two matches give the same text, so the message does not tell a caller which
      // of them happened.
      EXPECT_EQ(found.error().message(), "binary: the archive does not contain tessarune");
    } else {
      ASSERT_TRUE(found) << c.what << ": " << found.error().message();
      EXPECT_EQ(*found, dest() + "/" + c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace tessarune::desktop::binary
