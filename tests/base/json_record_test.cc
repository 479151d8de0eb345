/*
 * Checks the helpers that move records between JSON and C++ fields. read_row parses a text and
 * binds the fields of Row by key, each of a different type, so a test case can show how one kind
 * of member is read or refused. The writing side is covered by put_nonempty, which drops empty
 * values, and put_time, which writes even the zero time.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace tessarune::json {
namespace {

struct Row {
  std::string name;
  int64_t size = 0;
  uint64_t epoch = 0;
  int small = 0;
  bool flag = false;
  std::optional<bool> approved;
  double score = 0;
  Time at;
  std::vector<std::string> tags;
  Json any;
};

Result<Row> read_row(std::string_view text) {
  const Json v = TRY(parse(text));
  Row r;
  // The callback only pairs keys with targets. A member of the wrong kind surfaces in the result
  // of read_fields, and TRY returns it from here.
  TRY(read_fields(v, "Row", [&](FieldReader& f) {
    f.get("name", r.name);
    f.get("size", r.size);
    f.get("epoch", r.epoch);
    f.get("small", r.small);
    f.get("flag", r.flag);
    f.get("approved", r.approved);
    f.get("score", r.score);
    f.get("at", r.at);
    f.get("tags", r.tags);
    f.get("any", r.any);
  }));
  return r;
}

TEST(FieldReader, ReadsKnownKeysAnyCaseAndLeavesNullsAlone) {
  // score accepts the integer 2, small keeps its 0 on null, a null list entry becomes an empty
  // string, and the unknown key other is ignored. epoch is the largest unsigned 64-bit value,
  // which a signed or floating-point detour would lose.
  auto r = read_row(
      R"({"NAME":"a","size":-3,"epoch":18446744073709551615,"flag":true,"approved":false,"score":2,)"
      R"("at":"2025-01-02T03:04:05.5+01:00","tags":["x",null],"any":{"k":[1]},"small":null,"other":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->size, -3);
  EXPECT_EQ(r->epoch, UINT64_MAX);
  EXPECT_EQ(r->small, 0);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->approved, false);
  EXPECT_EQ(r->score, 2.0);
  EXPECT_EQ(r->at.rfc3339(), "2025-01-02T03:04:05.5+01:00");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r->any, Json::parse(R"({"k":[1]})"));
}

TEST(FieldReader, RefusesMembersOfAnotherKind) {
  // 4294967296 is 2 to the 32nd: it fits in 64 bits but not in a 32-bit int, and cutting it down
  // would give 0 unnoticed.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":1})", "json: cannot read Row.name: want a string, got number"},
      {R"({"size":1.5})", "json: cannot read Row.size: want an integer, got number"},
      {R"({"epoch":-1})", "json: cannot read Row.epoch: want an unsigned integer, got number"},
      {R"({"small":4294967296})", "json: cannot read Row.small: want an integer, got number"},
      {R"({"flag":"true"})", "json: cannot read Row.flag: want a boolean, got string"},
      {R"({"tags":[1]})", "json: cannot read Row.tags: want a list of strings, got number"},
      {R"({"at":"yesterday"})", "json: cannot read Row.at: parsing time \"yesterday\": not RFC 3339"},
      {R"("row")", "json: cannot read Row from a string"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_row(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(FieldReader, OverOrderedKeepsTheKeyOrderOfRawMembers) {
  // b stands before a, and d before c, so sorting the keys at either level would change the
  // result.
  const Ordered v = *parse_ordered(R"({"args":{"b":1,"a":{"d":2,"c":3}}})");
  Ordered args;
  ASSERT_TRUE(read_fields(v, "Call", [&](OrderedFieldReader& f) { f.get("args", args); }));
  EXPECT_EQ(encode(args), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(PutNonempty, SkipsEmptyValuesOnly) {
  // The lowercase keys up to e carry empty values: an empty string, 0, false, an empty list, null
  // and an empty object. None of them may appear in the output.
  Ordered o = Ordered::object();
  put_nonempty(o, "s", std::string());
  put_nonempty(o, "n", 0);
  put_nonempty(o, "b", false);
  put_nonempty(o, "l", std::vector<std::string>{});
  put_nonempty(o, "j", Json());
  put_nonempty(o, "e", Json::object());
  put_nonempty(o, "S", std::string("x"));
  put_nonempty(o, "N", -1);
  put_nonempty(o, "B", true);
  // Kept although its only member is 0: the check for emptiness does not look inside.
  put_nonempty(o, "J", Json::parse(R"({"a":0})"));
  put_time(o, "t", Time());
  EXPECT_EQ(encode(o), R"({"S":"x","N":-1,"B":true,"J":{"a":0},"t":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tessarune::json
