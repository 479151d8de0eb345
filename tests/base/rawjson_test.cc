#include "base/rawjson.h"

#include <gtest/gtest.h>

namespace tessarune::rawjson {
namespace {

TEST(RawJson, SetAndRemoveLeaveOtherBytesAlone) {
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
  auto twice = set_string(*once, "bad\xff.k", "v2");
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(*twice, "{\"a\":1,\"bad\uFFFD\":{\"k\":\"v2\"}}");
  auto removed = remove(*twice, "bad\xff");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, R"({"a":1})");
}

}  // namespace
}  // namespace tessarune::rawjson
