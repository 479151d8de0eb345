// grep with ripgrep and with the built-in engine.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "helpers.h"
#include "process/process.h"
#include "support/temp_dir.h"

namespace tessarune::fsx {
namespace {

using framework::GrepMatch;
using framework::GrepRequest;
using test::make_local;
using testing::TempDir;

// Runs grep through two engines, the external ripgrep and the built-in one, and pins where they
// agree and where they differ. The Grep tests send the same requests to both, the Ripgrep tests
// cover the child process and its failures, and the Builtin fixture hides rg from the backend it
// creates. Notices are not matches of their own: they are appended as further lines to the content
// of the last match. The helpers therefore strip the engine notice before results are compared.
const std::string kEngineNotice =
    "\u2026 ripgrep (rg) was not found; this search used the built-in engine (RE2 regular expressions, no "
    ".gitignore rules, no file-type table)";
const std::string kLiteralNotice =
    "\u2026 the pattern is not a valid regular expression; it was searched for literally";
// Same words as the glob notice, but here they join the last match's content, so a capped result
// holds 200 entries and not 201.
const std::string kCapNotice = "\u2026 200 matches is the cap; narrow the pattern or the path";

// Content may hold newlines, from a multiline match or a notice, so one match can fill several
// lines of the output.
std::string show(const std::vector<GrepMatch>& ms) {
  std::string out;
  for (const auto& m : ms) out += fmt::format("{}:{}:{}\n", m.path, m.line, m.content);
  return out;
}

// The context never ends, so a search run through here is stopped by nothing but its own limits.
// Tests that cancel call grep_raw directly.
Result<std::vector<GrepMatch>> grep(const Local& l, GrepRequest req) {
  return l.grep_raw(Context(), req);
}

// Matches sorted by path and line, paths relative to root, the built-in engine's notice taken off.
std::string normalized(std::vector<GrepMatch> ms, const std::string& root) {
  for (auto& m : ms) {
    if (m.path.starts_with(root + "/")) m.path = m.path.substr(root.size() + 1);
    // The extra 1 removes the newline that joins the notice to the content.
    if (m.content.ends_with("\n" + kEngineNotice))
      m.content.resize(m.content.size() - kEngineNotice.size() - 1);
  }
  // ripgrep searches files in parallel and promises no order between them, so both results are
  // sorted before they are compared.
  std::sort(ms.begin(), ms.end(), [](const GrepMatch& a, const GrepMatch& b) {
    return std::tie(a.path, a.line) < std::tie(b.path, b.line);
  });
  return show(ms);
}

// A tree both engines read alike: no ignore files, hidden and binary files to skip.
void fixture(const TempDir& t) {
  t.write(
      "src/main.py",
      "import os\n\ndef hello():\n    return \"Hello World\"\n\n# TODO: more greetings\nprint(hello())\n");
  t.write("src/util.py", "def helper():\n    return 'hello again'\n");
  t.write("src/app.js", "function hello() { return 'HELLO'; }\n// TODO: tests\n");
  t.write("docs/guide.md", "# Guide\n\nSay hello.\n\nTODO: write it\n");
  t.write("docs/deep/a/b/notes.txt", "hello from deep down\n");
  t.write("-v.txt", "a dash file says hello\n");
  t.write(".hidden/secret.txt", "hello hidden\n");
  t.write(".dotfile", "hello dot\n");
  t.write(".git/config", "hello git\n");
  // The explicit length 13 keeps the bytes after the NUL; without it the string would end at
  // "hello" and the file would count as text.
  t.write("bin.dat", std::string("hello\0binary\n", 13));
}

TEST(Grep, BothEnginesGiveTheSameMatches) {
  TempDir t;
  fixture(t);
  auto rg = make_local(t.path());
  auto builtin = make_local(t.path(), {.ripgrep = false});
  // Guards the comparison: if rg were not installed, both backends would use the built-in engine
  // and agree trivially.
  ASSERT_EQ(rg->SearchEngine(), "ripgrep");
  ASSERT_EQ(builtin->SearchEngine(), "built-in");
  const std::vector<GrepRequest> requests = {
      {.pattern = "hello"},
      {.pattern = "hello", .case_insensitive = true},
      {.pattern = "TODO", .path = "docs"},
      {.pattern = "hello", .glob = "*.py"},
      {.pattern = "hello", .glob = "src/*.js", .case_insensitive = true},
      {.pattern = "hello", .glob = "-v.txt"},  // a value that looks like an option
      {.pattern = "hello", .file_type = "py"},
      {.pattern = "hello", .glob = "*.md", .file_type = "py"},  // the type wins
      {.pattern = "^def \\w+", .after = 1},
      {.pattern = "TODO", .after = 1, .before = 2},
      {.pattern = "def hello\\(\\):\\n[^\\n]*", .multiline = true},
      {.pattern = "nothing matches this"},
  };
  for (const GrepRequest& req : requests) {
    auto a = grep(*rg, req);
    auto b = grep(*builtin, req);
    ASSERT_TRUE(a.has_value()) << req.pattern << ": " << a.error().message();
    ASSERT_TRUE(b.has_value()) << req.pattern << ": " << b.error().message();
    EXPECT_EQ(normalized(*a, t.path()), normalized(*b, t.path())) << req.pattern << " glob " << req.glob;
    // Checked on the raw result, because normalized works on a copy and hides the difference
    // between absolute and relative paths.
    if (!a->empty()) {
      EXPECT_TRUE(a->front().path.starts_with(t.path() + "/")) << "ripgrep's paths are absolute";
    }
  }
  // Spot checks that the fixture means something.
  auto hello = grep(*builtin, {.pattern = "hello"});
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(normalized(*hello, t.path()),
            "-v.txt:1:a dash file says hello\n"
            "docs/deep/a/b/notes.txt:1:hello from deep down\n"
            "docs/guide.md:3:Say hello.\n"
            "src/app.js:1:function hello() { return 'HELLO'; }\n"
            "src/main.py:3:def hello():\n"
            "src/main.py:7:print(hello())\n"
            "src/util.py:2:    return 'hello again'\n");
  auto ml = grep(*rg, {.pattern = "def hello\\(\\):\\n[^\\n]*", .multiline = true});
  ASSERT_TRUE(ml.has_value());
  // A match over several lines is one entry, numbered by its first line.
  EXPECT_EQ(normalized(*ml, t.path()), "src/main.py:3:def hello():\n    return \"Hello World\"\n");
}

TEST(Grep, EmptyPatternIsRefusedByBoth) {
  TempDir t;
  for (bool with_rg : {true, false}) {
    // The temporary backend lives until the end of the full expression, which is long enough for
    // the search to finish.
    auto r = grep(*make_local(t.path(), {.ripgrep = with_rg}), {.pattern = ""});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pattern is required");
  }
}

TEST(Grep, CapAt200) {
  TempDir t;
  std::string many;
  for (int i = 1; i <= 250; ++i) many += fmt::format("match {}\n", i);
  t.write("many.txt", many);
  for (bool with_rg : {true, false}) {
    auto r = grep(*make_local(t.path(), {.ripgrep = with_rg}), {.pattern = "match"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 200u) << with_rg;
    // With both notices present, the cap comes first and the engine notice last. The line number
    // stays that of the match itself.
    std::string want = "match 200\n" + kCapNotice;
    if (!with_rg) want += "\n" + kEngineNotice;
    EXPECT_EQ(r->back().content, want);
    EXPECT_EQ(r->back().line, 200);
  }
}

TEST(Ripgrep, FailuresCarryItsOwnMessage) {
  TempDir t;
  fixture(t);
  auto l = make_local(t.path());
  // An unclosed group is an error from ripgrep, whereas the built-in engine falls back to a
  // literal search.
  auto bad = grep(*l, {.pattern = "("});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ripgrep failed with exit code 2: "))
      << bad.error().message();
  EXPECT_TRUE(text::contains(bad.error().message(), "regex parse error")) << bad.error().message();
  // ripgrep's type names are its own: the type goes to it unchanged.
  auto upper = grep(*l, {.pattern = "hello", .file_type = "PY"});
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(text::contains(upper.error().message(), "unrecognized file type: PY"))
      << upper.error().message();
  // A type that begins with "-" is a type, not an option.
  auto dash = grep(*l, {.pattern = "hello", .file_type = "-v"});
  ASSERT_FALSE(dash.has_value());
  EXPECT_TRUE(text::contains(dash.error().message(), "unrecognized file type: -v")) << dash.error().message();
}

TEST(Ripgrep, AnOverLongLineEndsReadingWithTheCapNotice) {
  TempDir t;
  // The second line is over 2 MiB long. Reading stops there, so "match after" is lost as well, and
  // the cap notice marks the result as cut short although it holds a single match.
  t.write("a.txt", "match short\nmatch " + std::string(2 << 20, 'x') + "\nmatch after\n");
  auto r = grep(*make_local(t.path()), {.pattern = "match"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().content, "match short\n" + kCapNotice);
}

TEST(Ripgrep, AVanishedRipgrepFallsBackForTheCall) {
  TempDir t;
  t.write("f.txt", "hello\n");
  // Works on a copy of the real binary, so that deleting it later leaves the installed one alone.
  const std::string rg = t.write("bin/rg", fs::read_file(process::look_path("rg").value()).value());
  // A file needs execute permission to be found on PATH and run.
  ASSERT_EQ(::chmod(rg.c_str(), 0755), 0);
  // Declared outside the block because PATH is changed only while the backend is built. The search
  // below still reports rg as not found, so the backend keeps to the copy it found at creation.
  std::shared_ptr<Local> l;
  {
    testing::ScopedEnv path;
    path.set("PATH", t / "bin");
    l = make_local(t.path());
  }
  ASSERT_EQ(l->SearchEngine(), "ripgrep");
  ASSERT_TRUE(fs::remove(rg));
  auto r = grep(*l, {.pattern = "hello"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().path, "f.txt");
  EXPECT_EQ(r->front().content, "hello\n" + kEngineNotice);
}

// ripgrep blocks on a FIFO named as the search path: only the call's end or the budget stops it.
TEST(Ripgrep, AnEndedCallOrTheBudgetStopsIt) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  auto l = make_local(t.path());
  auto [ctx, cancel] = with_cancel(Context());
  // The pause gives ripgrep time to start and block, so the cancellation meets a running search.
  // The init-capture makes a copy because a structured binding cannot be captured by name before
  // C++20.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = l->grep_raw(ctx, {.pattern = "x", .path = "fifo"});
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled)) << cancelled.error().message();

  // Nothing cancels this call, so the test waits out the full 10 seconds.
  auto over = grep(*l, {.pattern = "x", .path = "fifo"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the search hit its 10s budget; narrow the path or the pattern");
}

TEST(Ripgrep, OutputPipeThatCannotBeMade) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  TempDir t;
  // Built while descriptors are still free, so that the shortage hits the search and not the
  // setup.
  auto l = make_local(t.path());
  // Starts out as a success, so the check for an error below can pass only if the search really
  // returned one. The result outlives the block because the descriptors must be given back before
  // the test goes on.
  Result<std::vector<GrepMatch>> r = std::vector<GrepMatch>{};
  {
    test::NoDescriptors none(0);
    r = grep(*l, {.pattern = "x"});
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read ripgrep output: pipe: too many open files");
}

// --- The built-in engine -------------------------------------------------------------------------

class Builtin : public ::testing::Test {
 protected:
  void SetUp() override { l = make_local(t.path(), {.ripgrep = false}); }
  // The matches as "path:line:content" lines, the engine's notice taken off.
  std::string find(GrepRequest req) {
    auto r = grep(*l, req);
    EXPECT_TRUE(r.has_value()) << req.pattern << ": " << (r ? "" : r.error().message());
    if (!r) return "";
    // An empty result has no match to carry the notice, so it is required on non-empty results
    // alone.
    if (!r->empty()) {
      EXPECT_TRUE(r->back().content.ends_with("\n" + kEngineNotice));
      r->back().content.resize(r->back().content.size() - kEngineNotice.size() - 1);
    }
    return show(*r);
  }
  TempDir t;
  std::shared_ptr<Local> l;
};

TEST_F(Builtin, HiddenAndSkippedRootsAreSearchedButNotBelow) {
  t.write(".config/app.txt", "key here\n");
  t.write(".config/.inner/x.txt", "key inner\n");
  t.write("node_modules/m/index.js", "key module\n");
  t.write("node_modules/m/.git/HEAD", "key head\n");
  // A directory named as the search path is searched even if it is hidden or on the skip list, but
  // the rule applies again below it: .inner and .git stay out. Searching from the root finds none
  // of the four files.
  EXPECT_EQ(find({.pattern = "key", .path = ".config"}), ".config/app.txt:1:key here\n");
  EXPECT_EQ(find({.pattern = "key", .path = "node_modules"}), "node_modules/m/index.js:1:key module\n");
  EXPECT_EQ(find({.pattern = "key"}), "");
}

TEST_F(Builtin, ASingleFileYieldsNothing) {
  t.write("one.txt", "key\n");
  // This is a success without matches: find would record a failure if the search returned an
  // error.
  EXPECT_EQ(find({.pattern = "key", .path = "one.txt"}), "");
}

TEST_F(Builtin, BinaryMeansANulInTheFirst8192Bytes) {
  t.write("early.bin", std::string("key\0", 4));
  // Four bytes of "key\n" and 8192 of filler put the NUL at offset 8196, past the part that is
  // examined, so the file counts as text.
  t.write("late.txt", "key\n" + std::string(8192, 'x') + std::string(1, '\0') + "\n");
  t.write("empty.txt", "");
  EXPECT_EQ(find({.pattern = "key"}), "late.txt:1:key\n");
}

TEST_F(Builtin, ContextLinesOnceInOrder) {
  t.write("f.txt", "l1\nl2\nMATCH3\nl4\nl5\nMATCH6\nl7\nl8\nl9\n");
  EXPECT_EQ(find({.pattern = "MATCH", .after = 1, .before = 2}),
            "f.txt:1:l1\nf.txt:2:l2\nf.txt:3:MATCH3\nf.txt:4:l4\nf.txt:5:l5\nf.txt:6:MATCH6\nf.txt:7:l7\n");
  t.write("crlf.txt", "a\r\nKEY\r\n");
  // The carriage return is taken off along with the newline, from context lines and matches alike.
  EXPECT_EQ(find({.pattern = "KEY", .glob = "crlf.txt", .before = 1}), "crlf.txt:1:a\ncrlf.txt:2:KEY\n");
}

TEST_F(Builtin, Multiline) {
  t.write("f.txt", "one\ntwo\nthree BEGIN x\ny END four\nfive\nab ab\n");
  // In multiline mode "." also matches a newline. The content is just the matched text, so "three
  // " before it and " four" after it are left out.
  EXPECT_EQ(find({.pattern = "BEGIN.*END", .multiline = true}), "f.txt:3:BEGIN x\ny END\n");
  EXPECT_EQ(find({.pattern = "BEGIN.*END", .multiline = true, .after = 1, .before = 1}),
            "f.txt:2:two\nf.txt:3:BEGIN x\ny END\nf.txt:5:five\n");
  EXPECT_EQ(find({.pattern = "ab", .multiline = true}),
            "f.txt:6:ab\n");  // a second match on the line is dropped
  std::string big;
  while (big.size() <= 8 << 20) big += "filler line\n";
  // "filler line\n" is 12 bytes, so the division gives the number of filler lines: 699051, with
  // the needle on the line after them.
  const size_t lines = big.size() / 12;
  big += "needle\n";
  t.write("big.txt", big);
  EXPECT_EQ(find({.pattern = "needle", .multiline = true}), "");  // over 8 MiB: not read whole
  // Without multiline the same file is searched to its end, so the size limit belongs to multiline
  // mode.
  EXPECT_EQ(find({.pattern = "needle"}), fmt::format("big.txt:{}:needle\n", lines + 1));
}

TEST_F(Builtin, AnOverLongLineEndsThatFileOnly) {
  // The long line loses the rest of a.txt, "key two" included, but b.txt is still searched and no
  // notice is added. With ripgrep such a line ends the whole result.
  t.write("a.txt", "key one\n" + std::string((1 << 20) + 10, 'k') + "\nkey two\n");
  t.write("b.txt", "key in b\n");
  EXPECT_EQ(find({.pattern = "key"}), "a.txt:1:key one\nb.txt:1:key in b\n");
}

TEST_F(Builtin, InvalidPatternsAreSearchedLiterally) {
  t.write("f.txt", "call foo(1)\nFOO(2)\n");
  auto r = grep(*l, {.pattern = "foo(", .case_insensitive = true});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The literal search also ignores case, hence FOO(2). Both notices hang on the last match, the
  // literal one first.
  EXPECT_EQ(show(*r), "f.txt:1:call foo(1)\nf.txt:2:FOO(2)\n" + kLiteralNotice + "\n" + kEngineNotice + "\n");
  // No literal match either is an error and not an empty result, so a caller cannot mistake a bad
  // pattern for a clean "no matches".
  auto none = grep(*l, {.pattern = "bar("});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "the pattern \"bar(\" is not a valid regular expression and nothing matched it literally; escape "
            "it, or "
            "install ripgrep");
}

TEST_F(Builtin, FileTypes) {
  t.write("a.py", "key\n");
  t.write("a.pyi", "key\n");
  t.write("b.go", "key\n");
  t.write("Makefile", "key\n");
  // Type names are taken in either case here, while ripgrep refuses "PY". One type can cover
  // several extensions, or a whole file name as "make" does below.
  EXPECT_EQ(find({.pattern = "key", .file_type = "PY"}), "a.py:1:key\na.pyi:1:key\n");
  EXPECT_EQ(find({.pattern = "key", .file_type = "make"}), "Makefile:1:key\n");
  auto unknown = grep(*l, {.pattern = "key", .file_type = "cobol"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "the built-in search engine does not know the file type \"cobol\"; use a glob instead");
}

TEST_F(Builtin, PathsAreRelativeToTheBackendsRoot) {
  TempDir other;
  other.write("sub/x.txt", "key\n");
  t.write("in/y.txt", "key\n");
  EXPECT_EQ(find({.pattern = "key", .path = "in"}), "in/y.txt:1:key\n");
  // The way from one temporary directory to the other depends on where they were created, so the
  // expected path is computed. The check for "../" confirms that the file really lies outside the
  // root.
  auto rel = path::rel(t.path(), other / "sub/x.txt").value();
  ASSERT_TRUE(rel.starts_with("../"));
  EXPECT_EQ(find({.pattern = "key", .path = other.path()}), rel + ":1:key\n");
}

}  // namespace
}  // namespace tessarune::fsx
