/*
 * Checks path handling, directory listing, ids and JSON encoding against fixed expectations. The
 * ResolveUnder fixture builds a fresh directory with a workspace ws full of links, some staying
 * inside it and some leading out, and removes it after each test. Its tests ask resolve_under for
 * names that must be refused or must land at an exact place, and use the same tree to see how
 * read_dir classifies entries. The remaining tests need no files.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"

namespace tessarune {
namespace {

TEST(Path, Clean) {
  // In a/../.. the first ".." cancels a and the second stays, while a ".." directly under /
  // vanishes, since the root has no parent.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"a/b/../c", "a/c"}, {"/../x", "/x"}, {"a//b/./c/", "a/b/c"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"/", "/"},          {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path::clean(in), want) << in;
}

TEST(Path, RelAndJoin) {
  EXPECT_EQ(path::join("a", "b/../c"), "a/c");
  EXPECT_EQ(path::join("", "x"), "x");
  EXPECT_EQ(path::rel("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(path::rel("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(path::rel("a", "a").value(), ".");
  // No relative path can be worked out from an absolute base to a relative target.
  EXPECT_FALSE(path::rel("/a", "b").has_value());
  EXPECT_EQ(path::base("/x/y.md"), "y.md");
  EXPECT_EQ(path::ext("/x/y.tar.gz"), ".gz");
  EXPECT_EQ(path::dir("/x/y"), "/x");
  EXPECT_TRUE(path::within("/x", "/x/y"));
  // A prefix counts only when it ends at an element boundary; /xy merely starts with the same
  // characters.
  EXPECT_FALSE(path::within("/x", "/xy"));
}

class ResolveUnder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessarune-path-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the array has to be writable.
    root_ = mkdtemp(tmpl);
    ASSERT_TRUE(fs::make_dirs(root_ + "/ws/sub"));
    // out leads to /tmp, outside ws. in leads to ws/sub. up is read from ws/sub, so its ../..
    // leads to root_, one level above ws.
    ASSERT_EQ(symlink("/tmp", (root_ + "/ws/out").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/ws/in").c_str()), 0);
    ASSERT_EQ(symlink("../..", (root_ + "/ws/sub/up").c_str()), 0);
    // Links whose target climbs back out of a missing element to a link that leads out.
    ASSERT_EQ(symlink("missing/../out", (root_ + "/ws/d").c_str()), 0);
    std::ofstream(root_ + "/secret") << "outside";
    ASSERT_EQ(symlink((root_ + "/secret").c_str(), (root_ + "/ws/leak").c_str()), 0);
    // hop takes two steps: missing/.. cancels out and leaves leak, which is itself a link to
    // secret outside ws.
    ASSERT_EQ(symlink("missing/../leak", (root_ + "/ws/hop").c_str()), 0);
  }
  void TearDown() override { (void)fs::remove_all(root_); }
  std::string root_;
};

TEST_F(ResolveUnder, RefusesEveryWayOut) {
  const std::string ws = root_ + "/ws";
  // Some names leave by "..", others by links. sub/up/x follows up to root_ and ends at root_/x;
  // new/../d/x passes a missing element first, then goes through d and out to /tmp/x.
  for (const char* name : {"../x", "/etc/passwd", "out/x", "out", "sub/up/x", "in/../../x", "new/../../x",
                           "d/x", "d", "hop", "new/../d/x", "new/deeper/../../out/x"}) {
    auto r = path::resolve_under(ws, name);
    ASSERT_FALSE(r.has_value()) << name << " resolved to " << *r;
    EXPECT_TRUE(is(r.error(), path::ErrOutsideRoot)) << r.error().message();
  }
}

TEST_F(ResolveUnder, FollowsLinksThatStayInside) {
  // The results are compared as exact text and have their links resolved, so the root needs the
  // same treatment first.
  const std::string ws = path::real_path(root_ + "/ws").value();
  // in is replaced by its target sub, and new.txt does not have to exist.
  EXPECT_EQ(path::resolve_under(ws, "in/new.txt").value(), ws + "/sub/new.txt");
  EXPECT_EQ(path::resolve_under(ws, "a/b/c.txt").value(), ws + "/a/b/c.txt");
  EXPECT_EQ(path::resolve_under(ws, "sub/../x").value(), ws + "/x");
  EXPECT_EQ(path::resolve_under(ws, "new/../in/x.txt").value(), ws + "/sub/x.txt")
      << "links after a missing element and its \"..\" are followed";
  EXPECT_EQ(path::resolve_under(ws, ws + "/sub").value(), ws + "/sub");
  EXPECT_EQ(path::resolve_under(ws, ".").value(), ws);
}

TEST_F(ResolveUnder, ReadDirGivesEachEntryAsItIs) {
  const std::string ws = root_ + "/ws";
  // The pipe provides an entry that is neither a file, a directory nor a link.
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  {
    FILE* f = std::fopen((ws + "/file.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto entries = fs::read_dir(ws).value();
  // Directory order is not specified, so the entries are sorted before comparing.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  using Kind = fs::DirEntry::Kind;
  std::vector<std::pair<std::string, Kind>> got;
  for (const auto& e : entries) got.emplace_back(e.name, e.kind);
  // Links are links, whatever they point at.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Kind>>{{"d", Kind::symlink},
                                                            {"file.txt", Kind::regular},
                                                            {"hop", Kind::symlink},
                                                            {"in", Kind::symlink},
                                                            {"leak", Kind::symlink},
                                                            {"out", Kind::symlink},
                                                            {"pipe", Kind::other},
                                                            {"sub", Kind::dir}}));
  // A directory reached through a link in its last element is not read; a missing one is an error.
  auto linked = fs::read_dir(ws + "/in");
  ASSERT_FALSE(linked.has_value());
  // Either code is accepted for a link in the last element. value_or(0) makes an error that
  // carries no code fail the match.
  EXPECT_THAT(errno_of(linked.error()).value_or(0), ::testing::AnyOf(ENOTDIR, ELOOP));
  auto missing = fs::read_dir(ws + "/nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::is_not_exist(missing.error()));
}

TEST(Ids, UuidAndDigest) {
  const std::string a = new_uuid(), b = new_uuid();
  EXPECT_TRUE(is_canonical_uuid(a));
  EXPECT_NE(a, b);
  // With groups of 8, 4, 4, 4 and 12 digits, index 14 is the first digit of the third group, which
  // holds the UUID version.
  EXPECT_EQ(a[14], '4');
  // Well formed apart from its capital letters, which the canonical form does not allow.
  EXPECT_FALSE(is_canonical_uuid("ABCDEF00-0000-4000-8000-000000000000"));
  EXPECT_FALSE(is_canonical_uuid("../../etc/passwd0000000000000000000"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, EncodeMatchesStoredForms) {
  // b is set before a and must be written first: Ordered keeps insertion order.
  json::Ordered v;
  v["b"] = "<a&b>";
  v["a"] = 0.2;
  v["n"] = 3;
  v["list"] = json::Ordered::array();
  // The byte 0xFF is not valid UTF-8; it is written as U+FFFD instead of failing the encode.
  v["bad"] = std::string("x\xffy");
  EXPECT_EQ(json::encode(v), "{\"b\":\"<a&b>\",\"a\":0.2,\"n\":3,\"list\":[],\"bad\":\"x\ufffdy\"}");
  // Thirty characters reach just past the a of the second key, enough to cover the whole escaped
  // value.
  EXPECT_EQ(json::encode(v, {.escape_html = true}).substr(0, 30), "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a");
  json::Ordered nested = {{"k", {1, 2}}};
  EXPECT_EQ(json::encode(nested, {.indent = 2}), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, ParseAndCaseInsensitiveKeys) {
  auto v = json::parse(R"({"ToolName":"x","toolname":"y","Other":1})");
  ASSERT_TRUE(v.has_value());
  // ToolName comes first and matches when case is ignored, yet the exact key wins.
  EXPECT_EQ(json::find_key(*v, "toolname")->get<std::string>(), "y") << "exact match first";
  EXPECT_EQ(json::find_key(*v, "other")->get<int>(), 1);
  EXPECT_EQ(json::find_key(*v, "missing"), nullptr);
  auto bad = json::parse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("json: "), std::string::npos);
}

}  // namespace
}  // namespace tessarune
