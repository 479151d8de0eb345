// The JSON readers' nesting bound, the grammar check, raw values and the CBOR reader.
#include "base/json.h"

#include <vector>

#include <gtest/gtest.h>

#include "support/nesting.h"
#include "support/small_stack.h"

namespace tessarune::json {
namespace {

// levels arrays, each holding the next; the innermost is empty.
std::string nested_cbor(size_t levels) {
  // 0x81 opens an array of one item and 0x80 is the empty array, so 3 levels give 81 81 80. levels
  // must be at least 1, or the unsigned subtraction wraps.
  return std::string(levels - 1, '\x81') + '\x80';
}

TEST(JsonDepth, ReadersRefuseNestingPastTheBoundWithAClearError) {
  std::vector<testing::Nesting> cases(std::begin(testing::kNestings), std::end(testing::kNestings));
  // Nesting of exactly kMaxDepth levels must still be accepted.
  cases.push_back({kMaxDepth, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string text = testing::nested_arrays(c.levels);
    const std::string cbor = nested_cbor(c.levels);
    // The three readers and the grammar check are held to the same bound, so each case runs
    // through all of them.
    auto plain = parse(text);
    auto ordered = parse_ordered(text);
    auto binary = from_cbor(cbor);
    EXPECT_EQ(valid(text), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(plain && ordered && binary);
      EXPECT_EQ(encode(*ordered), text);  // encode and the copies recurse: they must hold
      EXPECT_EQ(*binary, *plain);
      continue;
    }
    ASSERT_FALSE(plain);
    ASSERT_FALSE(ordered);
    ASSERT_FALSE(binary);
    EXPECT_EQ(plain.error().message(), testing::kTooDeep);
    EXPECT_EQ(ordered.error().message(), testing::kTooDeep);
    EXPECT_EQ(binary.error().message(), "cbor: nesting deeper than 10000 levels");
  }
}

TEST(JsonDepth, BracketsInsideStringsAndObjectsCountAsTheyNest) {
  // One array around one string: the 40,000 brackets and the escaped quote between them must
  // neither count as nesting nor end the string.
  const std::string in_strings = "[\"" + std::string(20'000, '[') + "\\\"" + std::string(20'000, '{') + "\"]";
  EXPECT_TRUE(parse(in_strings));
  std::string objects;
  for (int i = 0; i < 10'001; ++i) objects += "{\"k\":";
  // 10,001 objects around the number 1, one more than the bound named in the message.
  objects += "1" + std::string(10'001, '}');
  auto r = parse(objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: nesting deeper than 10000 levels");
  EXPECT_FALSE(valid(objects));
}

TEST(JsonDepth, CborTagsCountAndMalformedItemsAreTheDecodersToRefuse) {
  // 10,001 tags around one integer: followed recursively by the decoder, refused first.
  EXPECT_EQ(from_cbor(std::string(10'001, '\xC0') + '\x01').error().message(),
            "cbor: nesting deeper than 10000 levels");
  // In turn: an array of two with one item, a second item after the first, an open-ended array
  // that is never closed, a tagged integer, and no input at all.
  for (const std::string& bad : {std::string("\x82\x01"), std::string("\x01\x02"), std::string("\x9F\x01"),
                                 std::string("\xC0\x01"), std::string()}) {
    auto r = from_cbor(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("cbor: ")) << r.error().message();
  }
  // A list, a float and a byte string must all come back equal after writing and reading.
  Json record = {{"a", {1, 2.5, "x"}}, {"b", Json::binary({1, 2, 3})}};
  std::string bytes;
  Json::to_cbor(record, bytes);
  auto back = from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
  // Indefinite lengths, as other encoders write them.
  EXPECT_EQ(from_cbor("\x9F\x01\x9F\xFF\xFF").value(), Json::parse("[1,[]]"));
}

TEST(JsonValid, AcceptsExactlyOneValueOfAnySize) {
  // valid checks the grammar only, so numbers beyond the range of a double and repeated keys pass.
  for (const char* text :
       {"1e400", "-1e-400", "123456789012345678901234567890", "1.0", "-0", "0.5E+3", R"({"a":1,"a":2})",
        R"( {"k" : [ true , false , null , "\u00e9\ud83d\ude00\n" ] } )", "\"\xC3\xA9\"", "[]", "{}",
        R"("\/")"}) {
    EXPECT_TRUE(valid(text)) << text;
  }
  // Besides plain syntax errors, this refuses lone surrogate halves, an escape that JSON does not
  // have, a raw tab and a cut-off UTF-8 sequence.
  for (const char* text :
       {"",         " ",      "{",   "[1,]",        "[1 2]",       "{\"a\" 1}", "{\"a\":1,}",
        "{1:2}",    "01",     "1.",  ".5",          "1e",          "+1",        "nul",
        "True",     "[1] x",  "1 2", "\"\\ud800\"", "\"\\udc00\"", "\"\\x41\"", "\"a\tb\"",
        "\"\xC3\"", "\"open", "NaN", "[\"a\"]]"}) {
    EXPECT_FALSE(valid(text)) << text;
  }
}

TEST(JsonRaw, EncodeWritesTheTextAsItStands) {
  // Decoding this and writing it again would lose the spacing, the digits of the long integer,
  // 1e400 and the first k.
  const std::string args =
      R"({ "n": 1.0, "big": 123456789012345678901234567890, "e": 1e400, "k": 1, "k": 2 })";
  Ordered o = {{"before", "<"}, {"arguments", raw(args)}};
  EXPECT_EQ(encode(o), R"({"before":"<","arguments":)" + args + "}");
  // Neither the indentation nor the HTML escaping reaches into the raw text; only what surrounds
  // it changes.
  EXPECT_EQ(encode(o, {.indent = 2, .escape_html = true}),
            "{\n  \"before\": \"\\u003c\",\n  \"arguments\": " + args + "\n}");
  EXPECT_EQ(raw_text(o["arguments"]), args);
  const Ordered copy = o;
  EXPECT_EQ(copy, o);
  EXPECT_EQ(raw_text(Ordered("text")), std::nullopt);
  // An ordinary binary value must not pass for raw text: raw_text gives nothing for it, and encode
  // writes null.
  EXPECT_EQ(raw_text(Ordered::binary({1, 2})), std::nullopt);
  EXPECT_EQ(encode(Ordered::binary({1, 2})), "null");
}

TEST(JsonEncode, AValueBuiltInCodeIsWrittenAtAnyDepth) {
  // No reader builds this: arrays and objects alternating, 100,000 levels.
  constexpr size_t kLevels = 100'000;
  Ordered v = 7;
  std::string want = "7";
  // Builds from the inside out: i = 0 turns 7 into [7], i = 1 turns that into {"k":[7]}, and want
  // follows step by step.
  for (size_t i = 0; i < kLevels; ++i) {
    Ordered outer = i % 2 == 0 ? Ordered::array() : Ordered::object();
    if (i % 2 == 0) {
      // Moving keeps each step cheap; a copy would walk the whole value built so far.
      outer.push_back(std::move(v));
      want = "[" + want + "]";
    } else {
      outer["k"] = std::move(v);
      want = "{\"k\":" + want + "}";
    }
    v = std::move(outer);
  }
  std::string compact;
  // With 100,000 levels, an encoder that took a stack frame per level would run out of stack here.
  testing::on_small_stack([&] { compact = encode(v); });
  // Compared as a bool so that a mismatch does not print two texts of about 400,000 characters.
  EXPECT_TRUE(compact == want);
}

TEST(JsonEncode, WritesEveryShapeAsTheLibraryWould) {
  const Ordered v =
      parse_ordered(R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,"x\"y"]}],"f":-3,"g":{"h":[[]]}})").value();
  EXPECT_EQ(encode(v), v.dump());
  EXPECT_EQ(encode(v, {.indent = 2}), v.dump(2));
  Ordered deep = Ordered::array();
  // The key n comes after the nested value, so the encoder has to return to each of the 300 open
  // objects once its child is finished.
  for (int i = 0; i < 300; ++i) deep = Ordered{{"k", std::move(deep)}, {"n", i}};
  EXPECT_EQ(encode(deep, {.indent = 1}), deep.dump(1));
  EXPECT_EQ(encode(Ordered::array()), "[]");
  EXPECT_EQ(encode(Ordered("s")), R"("s")");
}

}  // namespace
}  // namespace tessarune::json
