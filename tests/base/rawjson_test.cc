/*
 * Checks edits on JSON text that leave the untouched bytes as they were, and a parse that keeps
 * chosen values as raw text. Paths are keys and array indexes joined by dots; the parsing paths
 * also take * for the elements of a list. set_string and remove hand back the edited document, so
 * a test can feed one result into the next call and compare whole texts.
 */
#include "base/rawjson.h"

#include <gtest/gtest.h>

namespace tessarune::rawjson {
namespace {

TEST(RawJson, SetAndRemoveLeaveOtherBytesAlone) {
  // Missing objects on the way are created, but a path through a number or past the end of a list
  // fails. Removing a member takes one comma along: the one after it for a, the one before it for
  // c. Removing what is absent succeeds and changes nothing.
  const struct {
    const char* doc;
    const char* path;
    const char* value;  // nullptr: remove
    const char* want;   // nullptr: fails
  } cases[] = {
      {R"({ "a" : 1 ,"b":[ {"x":"y"} ] })", "b.0.x", "z", R"({ "a" : 1 ,"b":[ {"x":"z"} ] })"},
      {R"({"a":1})", "b.c.d", "v", R"({"a":1,"b":{"c":{"d":"v"}}})"},
      {R"({})", "k", "say \"hi\"", R"({"k":"say \"hi\""})"},
      {R"({"a":{"b":1}})", "a.b.c", "v", nullptr},  // through a number
      {R"({"l":[1]})", "l.5", "v", nullptr},
      {R"({"a":1, "b":2, "c":3})", "a", nullptr, R"({"b":2, "c":3})"},
      {R"({"a":1, "b":2, "c":3})", "b", nullptr, R"({"a":1, "c":3})"},
      {R"({"a":1, "b":2, "c":3})", "c", nullptr, R"({"a":1, "b":2})"},
      {R"({"only":{"x":[1,"]"]}})", "only", nullptr, R"({})"},
      {R"({"a":1})", "missing", nullptr, R"({"a":1})"},
      {R"({"m":[{"k":"v","r":"x"}]})", "m.0.r", nullptr, R"({"m":[{"k":"v"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " " + c.path);
    auto out = c.value ? set_string(c.doc, c.path, c.value) : remove(c.doc, c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(RawJson, AKeyWithInvalidBytesIsFoundAgainOnceSet) {
  auto once = set_string(R"({"a":1})", "bad\xff.k", "v1");
  ASSERT_TRUE(once) << once.error().message();
  // The first call stored the invalid byte as U+FFFD. This one must look for the key in that form,
  // or it would add a second key beside the first.
  auto twice = set_string(*once, "bad\xff.k", "v2");
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(*twice, "{\"a\":1,\"bad\uFFFD\":{\"k\":\"v2\"}}");
  auto removed = remove(*twice, "bad\xff");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, R"({"a":1})");
}

TEST(RawJson, ParseKeepingRawKeepsTheValuesAtThePathsByteForByte) {
  const std::string args =
      R"({ "n": 1.0, "big": 123456789012345678901234567890, "e": 1e400, "k": 1, "k": 2 })";
  const std::string doc = R"({"p":{"list":[{"d":{"args":)" + args + R"(}},{"d":{"args":[1.0]}},{"d":{}}],)" +
                          R"("one":{"args":"A"}},"other":1.0})";
  // The first path matches two of the three list elements, as the last has no args. The final path
  // matches nothing, which is not an error.
  const std::string_view paths[] = {"p.list.*.d.args", "p.one.args", "p.missing.args"};
  auto v = parse_keeping_raw(doc, paths);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json::raw_text((*v)["p"]["list"][0]["d"]["args"]), args);
  EXPECT_EQ(json::raw_text((*v)["p"]["list"][1]["d"]["args"]), "[1.0]");
  EXPECT_EQ((*v)["p"]["list"][2]["d"], json::Ordered::object());
  EXPECT_EQ(json::raw_text((*v)["p"]["one"]["args"]), R"("A")");
  EXPECT_EQ((*v)["other"], 1.0);  // outside the paths: decoded as usual

  auto bad = parse_keeping_raw(R"({"p":)", paths);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("json: ")) << bad.error().message();
  // 1e400 does not fit a double, so it is refused here, although the same number passed above
  // inside a kept value.
  EXPECT_FALSE(parse_keeping_raw(R"({"x":1e400})", paths));  // a number no path keeps
}

}  // namespace
}  // namespace tessarune::rawjson
