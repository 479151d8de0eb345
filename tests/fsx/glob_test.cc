// The "**" glob matcher and the glob tool's walk.
#include "fsx/glob_match.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace tessarune::fsx {
namespace {

using test::make_local;
using testing::TempDir;

// Pins glob matching at two levels: glob_match and glob_valid called directly on strings, and the
// walk that glob_info makes over real files. The Glob fixture writes one small tree and reduces a
// result to its paths, so its tests check order as well as membership. The GlobWalk tests build
// their own trees, because they need great depth, many names or a context that ends.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  // Worked row: for "a*b*c" on "abcbxc" the second star first takes nothing and "c" matches too
  // early, with "bxc" left over. The matcher goes back to that star, which grows to "cbx", and the
  // last "c" then ends both strings.
  const Case cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "cmd/main.go", false},  // * stays within one element
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "\u00e9", true},  // one character, not one byte
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/c/main.go", true},
      {"src/**", "src/a/b.txt", true},
      {"src/**", "src", true},
      {"src/**", "srcx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"x**y", "xaby", true},  // not a whole element: a plain star
      {"x**y", "xa/by", false},
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"[!a-c].txt", "a.txt", false},
      {"[\\]]", "]", true},
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"*.{go,{c,h}}", "x.h", true},
      {"{a/*,b}.md", "a/x.md", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"Main.go", "main.go", false},  // case-sensitive
      {"[abc", "a", false},           // invalid patterns match nothing
      {"{a,b", "a", false},
      {"[]", "]", false},
      {"a\\", "a", false},
      // A mismatch after a star goes back to that star, and after "**" to that "**".
      {"*.tar.gz", "x.tar.tar.gz", true},
      {"a*b*c", "abcbxc", true},
      {"a*b*c", "abcbx", false},
      {"*\u00e9?", "a\u00e9\u00e9b", true},
      {"**/a/**/b", "x/a/y/a/z/b", true},
      {"**/a/*/b", "a/a/y/b", true},
      {"**/a/*/b", "a/y/z/b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  // glob_match answers false both for a bad pattern and for a plain mismatch; glob_valid is what
  // tells the two apart.
  EXPECT_FALSE(glob_valid("[abc"));
  EXPECT_TRUE(glob_valid("**/{a,b}/[xy]*"));
}

// Each takes one step per pattern and name character pair, not one per way of placing the stars.
TEST(GlobMatch, HostilePatternsAnswerAtOnce) {
  const std::string as(40, 'a');
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "a/";
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  // The false rows lack the final "b", so a matcher that tried each placement would run through
  // them all: ten "a"s among 40 can be chosen in over 800 million ways. The row with "b" added
  // shows that a quick answer is not just giving up.
  const std::vector<Case> cases = {
      {"*a*a*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*b", as + "b", true},
      {"*?*?*?*?*?*?*?*?*?*?*?b", as, false},
      {"*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*b", as, false},
      {"{x,*a}*a*a*a*a*a*a*a*a*a*a*b", as, false},
      {"**/**/**/**/**/**/**/**/**/**/**/b", deep + "a", false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b", deep + "a", false},
      {"**/*a*a*a*a*a*a/**/*a*a*a*a*a*a/**/b", deep + as, false},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.want) << c.pattern;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A tree with files at several depths, a .git and a node_modules directory.
class Glob : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f :
         {"top.go", "readme.md", "a/one.go", "a/b/two.go", "a/b/c/three.go", "a/b/notes.md", "lib/x.go",
          "lib/y.txt", ".git/HEAD.go", "node_modules/m/index.go", "a/.hidden/h.go"}) {
      t.write(f, "x");
    }
    l = make_local(t.path());
  }
  // Keeps the backend's order. An error is recorded as a test failure and gives an empty list, so
  // tests that expect an error call glob_info themselves.
  std::vector<std::string> glob(const std::string& pattern, const std::string& path = "") {
    auto r = l->glob_info(Context(), {.pattern = pattern, .path = path});
    EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.path);
    }
    return out;
  }
  TempDir t;
  std::shared_ptr<Local> l;
};

TEST_F(Glob, Patterns) {
  using V = std::vector<std::string>;
  // The parentheses around V{...} keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(glob("**/*.go"),
            (V{"a/.hidden/h.go", "a/b/c/three.go", "a/b/two.go", "a/one.go", "lib/x.go", "top.go"}));
  EXPECT_EQ(glob("*.go"), V{"top.go"});
  EXPECT_EQ(glob("a/*.go"), V{"a/one.go"});
  EXPECT_EQ(glob("*/b/*.md"), V{"a/b/notes.md"});
  EXPECT_EQ(glob("a/**/*.md"), V{"a/b/notes.md"});
  // The result is in path order, not in the order of the alternatives, and a/b/two.go is absent
  // because "*" does not cross a "/".
  EXPECT_EQ(glob("{lib,a}/*"), (V{"a/one.go", "lib/x.go", "lib/y.txt"}));
  EXPECT_EQ(glob("./top.go"), V{});  // "." names no directory and begins no relative path
  EXPECT_EQ(glob("  *.md  "), V{"readme.md"});
  // Relative to the search directory, not to the round root.
  EXPECT_EQ(glob("**/*.go", "a/b"), (V{"c/three.go", "two.go"}));
}

TEST_F(Glob, AbsolutePatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(glob(t / "a/*.go"), V{"a/one.go"});
  EXPECT_EQ(glob(t / "a/b/../*.go"), V{"a/one.go"});
  // The error names the search directory, root plus "a", rather than the root alone.
  auto outside = l->glob_info(Context(), {.pattern = "/etc/*.conf", .path = "a"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "pattern \"/etc/*.conf\" is outside " + text::quote(t / "a"));
  auto blank = l->glob_info(Context(), {.pattern = "  ", .path = ""});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "pattern is required");
}

TEST_F(Glob, MissingOrFileSearchDirectoryIsEmpty) {
  // The helper also checks for success, so a missing directory must give an empty result and not
  // an error.
  EXPECT_TRUE(glob("*", "nope").empty());
  EXPECT_TRUE(glob("*", "top.go").empty());
}

TEST(GlobWalk, DepthLimit) {
  TempDir t;
  std::string deep;
  for (int i = 0; i < 18; ++i) {
    deep += "d/";
    t.write(deep + "f.txt", "");
  }
  // The files lie under 1 to 18 "d" directories. The sixteenth directory has 15 slashes in its
  // path and is entered; the seventeenth has 16 and is not, which leaves 16 files.
  auto r = make_local(t.path())->glob_info(Context(), {.pattern = "**/f.txt"});
  ASSERT_TRUE(r.has_value());
  // Directories with 16 or more "/" in their relative path are not entered.
  ASSERT_EQ(r->size(), 16u);
  EXPECT_EQ(r->front().path.size(),
            std::string("d/").size() * 16 + std::string("f.txt").size());  // the deepest sorts first
}

TEST(GlobWalk, CapsAt200SortedWithANotice) {
  TempDir t;
  // Names are created from f229 down to f000, so creation order cannot pass for sorted order. The
  // zero padding makes name order equal number order.
  for (int i = 0; i < 230; ++i) t.write(fmt::format("f{:03}.txt", 229 - i), "");
  auto r = make_local(t.path())->glob_info(Context(), {.pattern = "*.txt"});
  ASSERT_TRUE(r.has_value());
  // The notice is an extra entry with its text in the path field, hence 201 for 200 matches.
  ASSERT_EQ(r->size(), 201u);
  EXPECT_EQ((*r)[0].path, "f000.txt");
  EXPECT_EQ((*r)[199].path, "f199.txt");  // the first 200 in walk (name) order
  EXPECT_EQ((*r)[200].path, "\u2026 200 matches is the cap; narrow the pattern or the path");
}

TEST(GlobWalk, EndedContextFails) {
  TempDir t;
  t.write("a.txt", "");
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto r = make_local(t.path())->glob_info(ctx, {.pattern = "*"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

// A glob whose context ends while it matches a hostile pattern against many names returns then.
TEST(GlobWalk, HostilePatternEndsWithItsContext) {
  TempDir t;
  for (int i = 0; i < 2000; ++i) t.write(fmt::format("{}{:04}", std::string(40, 'a'), i), "");
  // Built before the context, so that setting up the backend does not use up the 2 ms.
  auto l = make_local(t.path());
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::milliseconds(2));
  const auto start = std::chrono::steady_clock::now();
  auto r = l->glob_info(ctx, {.pattern = "*a*a*a*a*a*a*a*a*a*a*b"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Either outcome is right, since a fast machine may finish the walk within the deadline.
  if (r) {
    EXPECT_TRUE(r->empty()) << "the walk ended before the deadline and found nothing";
  } else {
    EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  }
}

}  // namespace
}  // namespace tessarune::fsx
