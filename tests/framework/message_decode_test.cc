// decode_message reads every text exactly as json::parse and message_from_json read it: the lines
// encode_message writes, and every other text, which it either reads the same way or leaves to them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "framework/message.h"

namespace tessarune::framework {
namespace {

// The reference reading: the text becomes a JSON tree first, and the message is built from that.
// TRY hands a syntax error straight back, so bad JSON and a value of the wrong kind both come out
// as a failed result.
Result<Message> general(std::string_view line) {
  const json::Json v = TRY(json::parse(line));
  return message_from_json(v);
}

// Passes when both readers refuse the text or both give the same message. Whether a text should be
// accepted is not stated here, and the two error texts may differ.
void expectSameAsGeneral(const std::string& line) {
  SCOPED_TRACE(line.substr(0, 200));
  auto got = decode_message(line);
  auto want = general(line);
  // On a mismatch exactly one side has failed, and its error is the one printed.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
  // Both readers refused the text, so there is no message to compare.
  if (!got) return;
  EXPECT_EQ(**got, *want);
  // Numbers keep their kind (unsigned, signed, floating), which == does not tell apart.
  EXPECT_EQ((*got)->extra.dump(), want->extra.dump());
  // Must stop the check on a difference, because the loop indexes both lists by the length of one.
  ASSERT_EQ((*got)->tool_calls.size(), want->tool_calls.size());
  for (size_t i = 0; i < want->tool_calls.size(); ++i) {
    EXPECT_EQ((*got)->tool_calls[i].extra.dump(), want->tool_calls[i].extra.dump());
  }
}

// A message made to strain the reader: its content mixes line breaks, quotes, a backslash, a tab,
// markup, characters of two to four bytes and a control character, and its numbers reach the
// limits of their types.
Message full() {
  Message m{
      .role = "assistant",
      .content = "line one\nline \"two\" \\ tab\there <b>&amp;</b> \u2028 caf\u00e9 \U0001F600 \x01 end",
      .name = "main",
      .tool_call_id = "call_1",
      .tool_name = "read_file",
      .reasoning_content = "because"};
  // This call has an index and extra data, while the next has neither, so a present and an absent
  // field are both read.
  m.tool_calls.push_back(ToolCall{.index = 0,
                                  .id = "call_1",
                                  .type = "function",
                                  .function = {.name = "read_file", .arguments = R"({"path":"a.txt"})"},
                                  .extra = json::Json{{"k", 1}}});
  m.tool_calls.push_back(ToolCall{.id = "call_2", .type = "function", .function = {.name = "grep"}});
  // total_tokens is the largest signed 64-bit value and completion_tokens is negative; the other
  // test goes one past that limit with 9223372036854775808.
  m.response_meta =
      ResponseMeta{.finish_reason = "stop",
                   .usage = TokenUsage{.prompt_tokens = 10,
                                       .prompt_token_details = {.cached_tokens = 2, .cache_write_tokens = 1},
                                       .completion_tokens = -3,
                                       .total_tokens = 9223372036854775807,
                                       .completion_token_details = {.reasoning_tokens = 4}}};
  // The numbers cover each kind: 5 fits unsigned, -5 needs a sign, 1.5 and 1e300 are floating, and
  // 18446744073709551615 is the largest unsigned 64-bit value. The list holds a null, booleans and
  // nested arrays.
  m.extra = json::parse(R"({"tessarune_ts":"2025-01-01T00:00:00Z","n":5,"neg":-5,"f":1.5,"e":1e300,
      "big":18446744073709551615,"z":-0,"list":[1,"two",null,true,false,{"deep":[[[]]]}],"o":{}})")
                .value();
  return m;
}

TEST(MessageDecode, WrittenLinesReadBackAsTheGeneralReaderReadsThem) {
  // Next to the full message stand one with empty content and one with nothing set, whose lines
  // are nearly bare.
  std::vector<Message> messages{full(), Message{.role = "user", .content = ""}, Message{}};
  Message parts{.role = "user", .content = "see"};
  parts.user_input_multi_content.push_back(InputPart{.type = "text", .text = "hi"});
  messages.push_back(parts);
  Message logprobs{.role = "assistant"};
  logprobs.response_meta =
      ResponseMeta{.logprobs = LogProbs{.content = {LogProb{.token = "a", .logprob = -0.5}}}};
  messages.push_back(logprobs);
  for (const Message& m : messages) {
    const std::string line = encode_message(m);
    expectSameAsGeneral(line);
    EXPECT_EQ(*decode_message(line).value(), *decode_message(line).value());
  }
  // Compared with the original content and not with the other reader, so a mistake in the escapes
  // that both readers share would still show.
  EXPECT_EQ(decode_message(encode_message(full())).value()->content, full().content);
}

TEST(MessageDecode, EveryOtherTextReadsAsTheGeneralReaderReadsIt) {
  // A hundred arrays, one inside the other and properly closed; one of the lines below uses them
  // as a value inside extra.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Many entries sit just past a limit: 18446744073709551616 is one above the unsigned 64-bit
  // range, -9223372036854775809 one below the signed one, and the index 2147483648 one above a
  // 32-bit int. Others repeat a key at several depths, where the readers must agree on which value
  // counts.
  const std::string lines[] = {
      R"({"role":"user","content":"x"})",
      R"(  {"role" : "user" , "content":"x"}  )",
      R"({"Role":"user","content":"x"})",                    // another case of a key
      R"({"role":"user","content":null})",                   // a null
      R"({"role":"user","unknown":{"a":1},"content":"x"})",  // an unknown key
      R"({"role":"user","role":"assistant"})",               // a key twice
      R"({"role":"user","extra":{"a":1,"a":2}})",
      R"({"role":"user","extra":[1]})",  // extra not an object
      R"({"role":"user","extra":null})",
      R"({"role":"user","extra":{}})",
      R"({"role":"user","extra":{"n":1e400}})",  // out of a double's range
      R"({"role":"user","extra":{"n":18446744073709551616}})",
      R"({"role":"user","extra":{"n":-9223372036854775809}})",
      R"({"role":"user","extra":{"n":1E+2,"m":0.000001,"k":-0.0}})",
      R"({"role":"user","extra":{"n":01}})",  // not JSON
      R"({"role":"user","extra":{"d":)" + deep + "}}",
      R"({"role":"user","content":"\ud83d\ude00 \u00e9 \/ \b\f\n\r\t \u0000"})",
      R"({"role":"user","content":"\ud800"})",  // a lone surrogate
      R"({"role":"user","content":"\udc00x"})",
      "{\"role\":\"user\",\"content\":\"\xff\"}",          // not UTF-8
      "{\"role\":\"user\",\"content\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      "{\"role\":\"user\",\"content\":\"a\tb\"}",          // a raw control character
      R"({"role":"user","content":"\x"})",
      R"({"tool_calls":[{"index":2147483648,"id":"c"}]})",
      R"({"tool_calls":[{"index":-1,"id":"c","function":{"name":"f","arguments":"{}"}}]})",
      R"({"tool_calls":[]})",
      R"({"tool_calls":[{"id":"a"}],"tool_calls":[]})",
      R"({"tool_calls":[{"index":1.0}]})",
      R"({"response_meta":{}})",
      R"({"response_meta":{"usage":{}},"response_meta":{"finish_reason":"stop"}})",
      R"({"response_meta":{"usage":{"prompt_tokens":9223372036854775808}}})",
      R"({"response_meta":{"usage":{"prompt_token_details":{"cached_tokens":1},"prompt_token_details":{}}}})",
      R"({"role":"user",})",
      R"({"role":"user"} x)",
      R"({"role":"user")",
      "{}",
      "null",
      "[]",
      "\"user\"",
      "",
  };
  // No expected result is listed, so a new case needs only its text; the general reader supplies
  // the answer.
  for (const std::string& line : lines) expectSameAsGeneral(line);
}

}  // namespace
}  // namespace tessarune::framework
