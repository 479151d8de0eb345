/*
 * Pins down the JSON text of a message and the joining of streamed chunks into one message.
 * Messages built by hand go through encode_message and are compared with golden text or read back
 * with decode_message, and malformed lines are checked for the error they give. The chunk tests
 * pass lists of message pointers to concat_chunks and compare the joined message as a whole or
 * field by field. The message that fills nearly all fields feeds both the golden and the
 * round-trip test, so a change to it also needs a change of the golden text.
 */
#include "framework/message.h"

#include <gtest/gtest.h>

namespace tessarune::framework {
namespace {

// Moves the message into shared ownership, the form in which concat_chunks takes its chunks.
MessagePtr make(Message m) {
  return std::make_shared<Message>(std::move(m));
}

// The index is optional because an absent one is not the same as 0 in the JSON text. Empty strings
// stand for what a fragment does not carry, and type is left empty.
ToolCall call(std::optional<int> index, std::string id, std::string name, std::string args) {
  return ToolCall{.index = index, .id = std::move(id), .function = {std::move(name), std::move(args)}};
}

// A message that sets every field, so that a lost or misplaced key shows in the golden text.
Message full_message() {
  Message m;
  m.role = "assistant";
  m.content = "a<b>&c";
  m.multi_content = {
      LegacyPart{.type = "image_url", .image_url = LegacyImageURL{.url = "http://x/i.png", .detail = "high"}},
      LegacyPart{.type = "file_url", .file_url = LegacyFileURL{.uri = "f", .name = "n.txt"}}};
  m.user_input_multi_content = {
      InputPart{.type = "text", .text = "hi"},
      InputPart{
          .type = "image_url",
          .image = InputImage{.media = {.base64data = "AAA=", .mime_type = "image/png"}, .detail = "low"}},
      InputPart{.type = "file_url", .file = InputFile{.media = {.file_id = "f1"}, .name = "a.pdf"}},
      InputPart{.type = "tool_search_result", .tool_search_result = json::Json::parse(R"({"tools":["x"]})")},
  };
  m.assistant_output_multi_content = {
      OutputPart{.type = "reasoning", .reasoning = OutputReasoning{.text = "think", .signature = "sig"}},
      OutputPart{.type = "text", .text = "done", .extra = json::Json::parse(R"({"k":1})")},
  };
  m.name = "main";
  // The two calls differ on purpose: the first has an index and an empty type, which is still
  // written as "type":"", while the second has no index and so gets no such key.
  m.tool_calls = {call(0, "c0", "ls", "{}"), call(std::nullopt, "c1", "cat", R"({"p":"a"})")};
  m.tool_calls[1].type = "function";
  // An empty string leaves no key here: tool_call_id does not appear in the golden text.
  m.tool_call_id = "";
  // cache_write_tokens is not set, yet the golden text has it as 0, since the usage counts are
  // written even when they are zero.
  m.response_meta = ResponseMeta{
      .finish_reason = "tool_calls",
      .usage = TokenUsage{.prompt_tokens = 10,
                          .prompt_token_details = {.cached_tokens = 4},
                          .completion_tokens = 5,
                          .total_tokens = 15,
                          .completion_token_details = {.reasoning_tokens = 2}},
      .logprobs = LogProbs{{LogProb{.token = "a",
                                    .logprob = -0.25,
                                    .bytes = {97},
                                    .top_logprobs = {TopLogProb{.token = "b", .logprob = -1.5}}}}},
  };
  m.reasoning_content = "because";
  m.extra = json::Json::parse(R"({"tessarune_agent":"main","tessarune_reasoning_ms":12,"z":[1,2.5,"x"]})");
  return m;
}

// Compares whole strings, so the order of the keys, the omission of empty fields and the lack of
// blanks are all fixed. A parsed comparison would miss the order.
TEST(MessageJson, GoldenKeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Message message;
    std::string want;
  };
  // The adjacent raw literals join into one line. The small cases show the rules one at a time:
  // role and content are written even when the content is empty, and a response_meta that is
  // present keeps its usage but drops an empty finish_reason.
  const Case cases[] = {
      {"empty user message keeps role and content", Message{.role = "user"},
       R"({"role":"user","content":""})"},
      {"tool result", Message{.role = "tool", .content = "ok", .tool_call_id = "c1", .tool_name = "ls"},
       R"({"role":"tool","content":"ok","tool_call_id":"c1","tool_name":"ls"})"},
      {"present but empty response meta and usage",
       Message{.role = "assistant", .response_meta = ResponseMeta{.usage = TokenUsage{}}},
       R"({"role":"assistant","content":"","response_meta":{"usage":{"prompt_tokens":0,"prompt_token_details":)"
       R"({"cached_tokens":0,"cache_write_tokens":0},"completion_tokens":0,"total_tokens":0,)"
       R"("completion_token_details":{"reasoning_tokens":0}}}})"},
      {"every field", full_message(),
       R"({"role":"assistant","content":"a\u003cb\u003e\u0026c",)"
       R"("multi_content":[{"type":"image_url","image_url":{"url":"http://x/i.png","detail":"high"}},)"
       R"({"type":"file_url","file_url":{"uri":"f","name":"n.txt"}}],)"
       R"("user_input_multi_content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image":{"base64data":"AAA=","mime_type":"image/png","detail":"low"}},)"
       R"({"type":"file_url","file":{"file_id":"f1","name":"a.pdf"}},)"
       R"({"type":"tool_search_result","tool_search_result":{"tools":["x"]}}],)"
       R"("assistant_output_multi_content":[{"type":"reasoning","reasoning":{"text":"think","signature":"sig"}},)"
       R"({"type":"text","text":"done","extra":{"k":1}}],)"
       R"("name":"main",)"
       R"("tool_calls":[{"index":0,"id":"c0","type":"","function":{"name":"ls","arguments":"{}"}},)"
       R"({"id":"c1","type":"function","function":{"name":"cat","arguments":"{\"p\":\"a\"}"}}],)"
       R"("response_meta":{"finish_reason":"tool_calls","usage":{"prompt_tokens":10,"prompt_token_details":)"
       R"({"cached_tokens":4,"cache_write_tokens":0},"completion_tokens":5,"total_tokens":15,)"
       R"("completion_token_details":{"reasoning_tokens":2}},"logprobs":{"content":[{"token":"a",)"
       R"("logprob":-0.25,"bytes":[97],"top_logprobs":[{"token":"b","logprob":-1.5}]}]}},)"
       R"("reasoning_content":"because",)"
       R"("extra":{"tessarune_agent":"main","tessarune_reasoning_ms":12,"z":[1,2.5,"x"]}})"},
  };
  for (const Case& c : cases) {
    // Does not stop at a mismatch, so a single run shows each case that changed.
    EXPECT_EQ(encode_message(c.message), c.want) << c.name;
  }
}

// Checks both directions: the message read back equals the one written, and writing it again gives
// the same line.
TEST(MessageJson, RoundTripsEqual) {
  // The arguments are a fragment, {"a": with nothing after it, which is not valid JSON. They must
  // travel as plain text, or a streamed chunk could not be stored.
  Message streamed_chunk{.role = "assistant", .tool_calls = {call(3, "", "", R"({"a":)")}};
  Message legacy{
      .role = "user",
      .multi_content = {LegacyPart{.type = "audio_url", .audio_url = LegacyMediaURL{.url = "a"}},
                        LegacyPart{.type = "video_url", .video_url = LegacyMediaURL{.mime_type = "v"}}}};
  // The image is present but has no fields set. It must come back as present, because an absent
  // image would not compare equal.
  Message media{
      .role = "assistant",
      .assistant_output_multi_content = {OutputPart{.type = "image_url", .image = MediaPart{}},
                                         OutputPart{.type = "audio_url", .audio = MediaPart{.url = "u"}}}};
  // Likewise a logprobs object with an empty list must not turn into an absent one.
  Message text_only_logprobs{.role = "assistant", .response_meta = ResponseMeta{.logprobs = LogProbs{}}};
  // The extra data has a key whose value is null, which has to survive and not be taken for a
  // missing key.
  Message unicode{
      .role = "user",
      .content = "héllo \u2028 <tag> \"q\" \\ \n\t",
      .extra = json::Json::parse(R"({"tessarune_ts":"2025-01-02T03:04:05.060000000Z","n":null})")};
  const Message cases[] = {full_message(),     streamed_chunk, legacy,   media,
                           text_only_logprobs, unicode,        Message{}};
  for (const Message& m : cases) {
    const std::string line = encode_message(m);
    auto back = decode_message(line);
    ASSERT_TRUE(back) << line << ": " << back.error().message();
    EXPECT_EQ(**back, m) << line;
    // Catches what equality lets pass, such as a number that came back as another kind and would
    // be written differently.
    EXPECT_EQ(encode_message(**back), line);
  }
}

// Unknown keys are skipped, and a null for tool_calls or extra counts as absent. A value of the
// wrong kind is an error, not something to convert: "3" is no integer, and neither is 1.5.
TEST(MessageJson, ReadingIgnoresUnknownKeysAndRefusesWrongKinds) {
  auto ok =
      decode_message(R"({"role":"user","content":"x","future":{"a":1},"tool_calls":null,"extra":null})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(**ok, (Message{.role = "user", .content = "x"}));

  struct Bad {
    const char* line;
    const char* want;  // part of the error text
  };
  // The errors name the path to the bad value, with the position in a list, as in
  // tool_calls[0].index. Each entry holds only a part of the text, so the wording around it may
  // change.
  const Bad bad[] = {
      {R"({"role":1})", "Message.role: want a string, got number"},
      {R"({"tool_calls":{}})", "Message.tool_calls: want an array"},
      {R"({"tool_calls":[{"index":1.5}]})", "Message.tool_calls[0].index: want an integer"},
      {R"({"tool_calls":[{"function":"ls"}]})", "Message.tool_calls[0].function"},
      {R"({"extra":[1]})", "Message.extra: want an object"},
      {R"({"response_meta":{"usage":{"total_tokens":"3"}}})", "Message.response_meta.usage.total_tokens"},
      {R"({"response_meta":{"logprobs":{"content":[{"bytes":["a"]}]}}})", "bytes[0]: want an integer"},
      {R"([1,2])", "cannot read Message from an array"},
      {R"({"role":"user")", "json:"},
  };
  for (const Bad& b : bad) {
    auto r = decode_message(b.line);
    // Has to stop here if a bad line is accepted, because the next step reads the error.
    ASSERT_FALSE(r) << b.line;
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << b.line << " -> " << r.error().message();
  }
}

TEST(MessageJson, InvalidUtf8IsReplacedNotFatal) {
  // The "b" is added separately because a hex escape takes in as many hex digits as follow it, and
  // b is one. The expected text below is split for the same reason.
  Message m{.role = "user", .content = std::string("a\xff") + "b"};
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are ef bf bd;
  // the letters on both sides stay.
  EXPECT_EQ(encode_message(m),
            "{\"role\":\"user\",\"content\":\"a\xef\xbf\xbd"
            "b\"}");
}

// A streamed answer: text, then two tool calls whose fragments interleave, then the usage.
TEST(ConcatChunks, StreamedAnswerWithTwoInterleavedToolCalls) {
  // Fragments are put together by index, not by arrival. Index 0 gets {"pa, then th":".", then }
  // and so becomes {"path":"."}, while index 1 gets {"file" and :"x.md"}. The fifth chunk carries
  // a piece of each call.
  const std::vector<MessagePtr> chunks = {
      make({.role = "assistant", .content = "Let me ", .extra = json::Json{{"tessarune_agent", "main"}}}),
      make({.content = "look.", .reasoning_content = "need files"}),
      make({.tool_calls = {call(0, "call_a", "ls", R"({"pa)")}}),
      make({.tool_calls = {call(1, "call_b", "cat", R"({"file")")}}),
      make({.tool_calls = {call(0, "", "", R"(th":".")"), call(1, "", "", R"(:"x.md"})")}}),
      make({.tool_calls = {call(0, "", "", "}")},
            .extra = json::Json{{"tessarune_agent", "other"}, {"tessarune_model", "p/m"}}}),
      make({.response_meta = ResponseMeta{.finish_reason = "tool_calls"}}),
      make({.response_meta = ResponseMeta{.usage = TokenUsage{.prompt_tokens = 7, .total_tokens = 9}}}),
  };
  auto joined = concat_chunks(chunks);
  ASSERT_TRUE(joined) << joined.error().message();
  // The finish reason and the usage come from separate chunks and meet in one response_meta. In
  // extra the first value of a key wins, so "main" stays over the later "other", while the new
  // tessarune_model key is added.
  Message want{
      .role = "assistant",
      .content = "Let me look.",
      .tool_calls = {call(0, "call_a", "ls", R"({"path":"."})"),
                     call(1, "call_b", "cat", R"({"file":"x.md"})")},
      .response_meta = ResponseMeta{.finish_reason = "tool_calls",
                                    .usage = TokenUsage{.prompt_tokens = 7, .total_tokens = 9}},
      .reasoning_content = "need files",
      .extra = json::Json{{"tessarune_agent", "main"}, {"tessarune_model", "p/m"}},
  };
  EXPECT_EQ(**joined, want) << encode_message(**joined);
  // The chunks themselves are untouched.
  EXPECT_EQ(chunks[2]->tool_calls[0].function.arguments, R"({"pa)");
}

TEST(ConcatChunks, JoiningRules) {
  // An absent index groups with index 0; the first present index is kept.
  auto r = concat_chunks(std::vector<MessagePtr>{make({.tool_calls = {call(std::nullopt, "c", "f", "[1")}}),
                                                 make({.tool_calls = {call(0, "", "", ",2]")}})});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->tool_calls.size(), 1u);
  // The arguments [1 and ,2] join to [1,2]. The id and name come from the first fragment and the
  // index 0 from the second, the only one that has it.
  EXPECT_EQ((*r)->tool_calls[0], call(0, "c", "f", "[1,2]"));

  // The last non-empty finish reason and the last usage win; parts and logprobs append.
  auto meta = concat_chunks(std::vector<MessagePtr>{
      make({.assistant_output_multi_content = {OutputPart{.type = "text", .text = "a"}},
            .response_meta = ResponseMeta{.finish_reason = "length",
                                          .usage = TokenUsage{.total_tokens = 1},
                                          .logprobs = LogProbs{{LogProb{.token = "a"}}}}}),
      make({.assistant_output_multi_content = {OutputPart{.type = "text", .text = "b"}},
            .response_meta = ResponseMeta{.usage = TokenUsage{.total_tokens = 2},
                                          .logprobs = LogProbs{{LogProb{.token = "b"}}}}}),
  });
  ASSERT_TRUE(meta);
  // The second chunk has an empty finish reason, which does not wipe out the earlier "length".
  EXPECT_EQ((*meta)->response_meta->finish_reason, "length");
  // The later usage replaces the earlier one; a sum would give 3.
  EXPECT_EQ((*meta)->response_meta->usage->total_tokens, 2);
  ASSERT_EQ((*meta)->response_meta->logprobs->content.size(), 2u);
  EXPECT_EQ((*meta)->response_meta->logprobs->content[1].token, "b");
  ASSERT_EQ((*meta)->assistant_output_multi_content.size(), 2u);

  // The first non-empty ids and names.
  auto tool = concat_chunks(std::vector<MessagePtr>{
      make({.role = "tool", .content = "x"}), make({.content = "y", .tool_call_id = "c1", .tool_name = "ls"}),
      make({.tool_call_id = "c2", .tool_name = "cat"})});
  ASSERT_TRUE(tool);
  // The content joins to "xy". The id c1 and the name ls come from the second chunk, the first
  // that has them, and the third chunk's c2 and cat are dropped.
  EXPECT_EQ(**tool, (Message{.role = "tool", .content = "xy", .tool_call_id = "c1", .tool_name = "ls"}));
}

TEST(ConcatChunks, Failures) {
  // Both chunks name a role here. An empty role, as in most of the chunks above, goes with
  // whichever role is set.
  auto roles = concat_chunks(std::vector<MessagePtr>{make({.role = "assistant"}), make({.role = "tool"})});
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(), R"(concat_chunks: chunks of different roles: "assistant" and "tool")");

  auto missing = concat_chunks(std::vector<MessagePtr>{make({.role = "assistant"}), nullptr});
  ASSERT_FALSE(missing);
  // A null pointer in the list is reported and not skipped, with its position counted from 0.
  EXPECT_EQ(missing.error().message(), "concat_chunks: chunk 1 is missing");

  // An empty list is an error, not an empty message.
  EXPECT_FALSE(concat_chunks({}));
}

}  // namespace
}  // namespace tessarune::framework
