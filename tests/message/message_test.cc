/*
 * Pins down how facts about a message travel in its extra map: stamping functions write them under
 * fixed keys, the encoder and decoder carry them through a transcript line, and reading functions
 * take them back. The readers are tried on freshly stamped messages, on reloaded ones and on
 * hand-written JSON whose values may have the wrong kind. The remaining tests cover functions that
 * work on the message itself or on a stream: picking out text and reasoning, tool calls and
 * results, joining chunks, and cutting a history at its last compaction marker.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tessarune::message {
namespace {

using json::Json;

// Dereferences the parse result without a check, so the text has to be a valid RFC 3339 time.
Time at(std::string_view text) {
  return *Time::parse_rfc3339(text);
}

// Replaces the whole extra value instead of adding to it, so a test can also set something that is
// no object, such as null.
fw::MessagePtr with_extra(std::string_view extra_json) {
  auto m = NewUser("");
  m->extra = Json::parse(extra_json);
  return m;
}

// Saving a transcript line and reading it back, as the session store does.
fw::MessagePtr saved_and_loaded(const fw::MessagePtr& m) {
  auto back = fw::decode_message(fw::encode_message(*m));
  EXPECT_TRUE(back) << back.error().message();
  return *back;
}

// Each stamp is applied twice to one message with different values. The first value has to stay,
// and the second call may not add another key either.
TEST(Stamps, KeepTheFirstValue) {
  struct Case {
    const char* name;
    std::function<void(const fw::MessagePtr&, int)> stamp;  // the int picks the first or second value
    std::string_view key;
  };
  // StampModel can fill two keys, so model and thinking are separate rows with the other argument
  // left empty; otherwise the check for exactly one key would fail. In the tool error row the
  // first value is an empty text: it still counts as stamped and holds against the later boom.
  const Case cases[] = {
      {"agent", [](auto& m, int i) { StampAgent(m, i == 0 ? "first" : "second"); }, KeyAgent},
      {"time",
       [](auto& m, int i) { StampTS(m, at(i == 0 ? "2025-01-01T00:00:00Z" : "2026-01-01T00:00:00Z")); },
       KeyTS},
      {"reasoning", [](auto& m, int i) { StampReasoningMs(m, i == 0 ? 5 : 9); }, KeyReasoningMs},
      {"model", [](auto& m, int i) { StampModel(m, i == 0 ? "p/a" : "p/b", ""); }, KeyModel},
      {"thinking", [](auto& m, int i) { StampModel(m, "", i == 0 ? "low" : "high"); }, KeyThinking},
      {"message id", [](auto& m, int i) { StampMessageID(m, i == 0 ? "id-1" : "id-2"); }, KeyMessageID},
      {"tool error", [](auto& m, int i) { StampToolError(m, i == 0 ? "" : "boom"); }, KeyToolError},
      {"compaction", [](auto& m, int i) { StampCompaction(m, Compaction{.Superseded = i == 0 ? 3 : 4}); },
       KeyCompaction},
      {"attachments",
       [](auto& m, int i) { StampAttachments(m, std::vector<Attachment>{{.Name = i == 0 ? "a" : "b"}}); },
       KeyAttachments},
  };
  for (const Case& c : cases) {
    auto m = NewUser("x");
    c.stamp(m, 0);
    ASSERT_TRUE(m->extra.contains(c.key)) << c.name;
    // Taken by value before the second stamp; a reference would compare the entry with itself.
    const Json first = m->extra[std::string(c.key)];
    c.stamp(m, 1);
    EXPECT_EQ(m->extra[std::string(c.key)], first) << c.name;
    EXPECT_EQ(m->extra.size(), 1u) << c.name;
    c.stamp(nullptr, 0);  // a missing message is left alone
  }
  // StampSubagent has no value to vary, so it stands outside the table and its whole map is
  // compared.
  auto m = NewUser("x");
  StampSubagent(m);
  EXPECT_EQ(m->extra, Json::parse(R"({"tessarune_subagent":true})"));
}

// Unset values leave no key behind: empty strings, an empty list, the zero time, and both zero and
// negative milliseconds. Writing one of them would make Read report a provenance that nobody set.
TEST(Stamps, WriteOnlyWhatIsSet) {
  auto m = NewUser("x");
  Provenance{}.Stamp(m);
  StampReasoningMs(m, 0);
  StampReasoningMs(m, -4);
  StampTS(m, Time());
  StampMessageID(m, "");
  StampAttachments(m, {});
  StampModel(m, "", "");
  StampAgent(m, "");
  // Two forms of having no keys are accepted, a map that was never created and one that is empty.
  EXPECT_TRUE(m->extra.is_null() || m->extra.empty()) << m->extra.dump();
  EXPECT_FALSE(Read(m));
  // The encoded line then has no extra field at all.
  EXPECT_EQ(fw::encode_message(*m), R"({"role":"user","content":"x"})");
}

// Stamped times are moved to UTC and given a fixed width, so their texts sort in the same order as
// the times they stand for.
TEST(Stamps, TimeIsUtcWithNineFractionDigits) {
  auto whole = NewUser("");
  StampTS(whole, at("2025-01-02T03:04:05Z"));
  EXPECT_EQ(whole->extra[std::string(KeyTS)], "2025-01-02T03:04:05.000000000Z");

  auto zoned = NewUser("");
  // The offset is two hours ahead, so 05:04:05 becomes 03:04:05 in UTC, and the fraction .06 is
  // padded to .060000000.
  StampTS(zoned, at("2025-01-02T05:04:05.06+02:00"));
  EXPECT_EQ(zoned->extra[std::string(KeyTS)], "2025-01-02T03:04:05.060000000Z");
  EXPECT_EQ(MessageTS(zoned), at("2025-01-02T03:04:05.06Z"));

  // Here the offset is behind UTC, so an hour is added: 03:04:05 becomes 04:04:05. The single
  // nanosecond has to survive as the ninth digit.
  EXPECT_EQ(Provenance{.TS = at("2025-01-02T03:04:05.000000001-01:00")}.TSString(),
            "2025-01-02T04:04:05.000000001Z");
  // A zero time formats as an empty text, not as a date.
  EXPECT_EQ(Provenance{}.TSString(), "");

  auto now = NewUser("");
  StampNow(now);
  ASSERT_TRUE(MessageTS(now));
  // Only the age is bounded, by one minute, because the clock moves on between the stamp and this
  // line.
  EXPECT_LE(Time::now().since(*MessageTS(now)), std::chrono::minutes(1));
}

TEST(Read, ProvenanceSurvivesTheTranscriptAndFindsPartialStamps) {
  // The time uses all nine fraction digits, so a loss of precision on the way would show up in the
  // comparisons.
  const Provenance full{.Agent = "main",
                        .TS = at("2025-03-04T05:06:07.123456789Z"),
                        .Subagent = true,
                        .ReasoningMs = 1500,
                        .Model = "openai/gpt",
                        .Thinking = "high"};
  auto m = NewUser("x");
  full.Stamp(m);
  // Checked once in memory and once after the trip through text, so a failure tells whether
  // stamping or encoding lost the value.
  EXPECT_EQ(Read(m), full);
  EXPECT_EQ(Read(saved_and_loaded(m)), full);

  struct Case {
    const char* extra;
    std::optional<Provenance> want;
  };
  // A time key that holds a string counts as found even when it cannot be parsed, and then gives a
  // default Provenance. Other keys count only if the value has the right kind: the string 12 is
  // not turned into a number. Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3,
  // where rounding down would give -4. A negative duration is read although StampReasoningMs would
  // not write it.
  const Case cases[] = {
      {R"({"tessarune_ts":"yesterday"})", Provenance{}},  // present but unparsable: found, zero time
      {R"({"tessarune_ts":"2025-01-02T03:04:05.06Z"})", Provenance{}},  // not nine digits
      {R"({"tessarune_ts":"2025-01-02T03:04:05.060000000+01:00"})",
       Provenance{.TS = at("2025-01-02T02:04:05.06Z")}},
      {R"({"tessarune_reasoning_ms":12.9})", Provenance{.ReasoningMs = 12}},
      {R"({"tessarune_reasoning_ms":-3.7})", Provenance{.ReasoningMs = -3}},
      {R"({"tessarune_reasoning_ms":"12"})", std::nullopt},
      {R"({"tessarune_agent":7,"tessarune_subagent":"true","tessarune_model":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(with_extra(c.extra)), c.want) << c.extra;
  }
  EXPECT_FALSE(Read(nullptr));
  // A value of the wrong kind reads like a missing one, as an empty id.
  EXPECT_EQ(MessageID(with_extra(R"({"tessarune_message_id":5})")), "");
  EXPECT_EQ(MessageID(with_extra(R"({"tessarune_message_id":"m1"})")), "m1");
}

TEST(Attachments, RoundTripThroughTheTranscript) {
  // The angle brackets in the first name and the missing MIME in the second entry show up in the
  // exact bytes expected below.
  const std::vector<Attachment> list = {
      {.Name = "photo <1>.png", .Path = "uploads/photo.png", .Size = 2048, .MIME = "image/png"},
      {.Name = "notes.txt", .Path = "notes.txt", .Size = 0},
  };
  auto m = NewUser("see attached");
  StampAttachments(m, list);
  // Stored as the bytes of its JSON, which a JSON line carries as base64.
  const auto bytes = base64::decode(m->extra[std::string(KeyAttachments)].get<std::string>());
  ASSERT_TRUE(bytes);
  // The bytes are compared exactly because they are the stored format. Angle brackets are written
  // as escapes, an empty mime is left out, but a size of 0 is still written.
  EXPECT_EQ(
      *bytes,
      R"([{"name":"photo \u003c1\u003e.png","path":"uploads/photo.png","size":2048,"mime":"image/png"},)"
      R"({"name":"notes.txt","path":"notes.txt","size":0}])");
  EXPECT_EQ(ReadAttachments(m), list);
  const auto loaded = saved_and_loaded(m);
  EXPECT_EQ(ReadAttachments(loaded), list);
  EXPECT_TRUE(HasAttachments(loaded));
}

// Attachments can be stored in two forms, as a JSON array directly in the map or as base64 text of
// such an array. The two are read with different strictness, so a change to one path needs both
// halves of this table.
TEST(Attachments, StoredForms) {
  const std::string empty_array = base64::encode("[]");
  const std::string wrong_kind = base64::encode(R"([{"name":"a","size":"12"}])");
  const std::string one = base64::encode(R"([{"NAME":"a","size":3}])");
  struct Case {
    std::string extra;
    std::optional<std::vector<Attachment>> want;
  };
  // In a direct array, elements that are not objects are skipped and a field of the wrong kind
  // keeps its default, so the first row gives two attachments with sizes 12 and -2 from 12.9 and
  // -2.5. In the base64 form one wrong field rejects the whole list, while the key NAME is still
  // accepted for name. An array that yields no attachment reads as absent, not as an empty list.
  const Case cases[] = {
      {R"({"tessarune_attachments":[{"name":"a","path":"p","size":12.9,"mime":"text/plain"},7,{"size":-2.5}]})",
       std::vector<Attachment>{{"a", "p", 12, "text/plain"}, {.Size = -2}}},
      {R"({"tessarune_attachments":[{"name":5,"size":"3"}]})", std::vector<Attachment>{{}}},
      {R"({"tessarune_attachments":[1,"x"]})", std::nullopt},
      {R"({"tessarune_attachments":[]})", std::nullopt},
      {R"({"tessarune_attachments":")" + empty_array + R"("})", std::nullopt},
      {R"({"tessarune_attachments":")" + wrong_kind + R"("})", std::nullopt},
      {R"({"tessarune_attachments":")" + one + R"("})", std::vector<Attachment>{{.Name = "a", .Size = 3}}},
      {R"({"tessarune_attachments":"not base64!"})", std::nullopt},
      {R"({"tessarune_attachments":{"name":"a"}})", std::nullopt},
      {R"({"tessarune_attachments":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto m = with_extra(c.extra);
    EXPECT_EQ(ReadAttachments(m), c.want) << c.extra;
    // HasAttachments is held to the same table, so it has to agree with ReadAttachments on what
    // counts as present.
    EXPECT_EQ(HasAttachments(m), c.want.has_value() && !c.want->empty()) << c.extra;
  }
}

// A compaction marker is stored as an object in the map and must read back equal both before and
// after encoding.
TEST(Compaction, MarkerReadsBackInMemoryAndAfterLoading) {
  const Compaction c{.Superseded = 12, .SavedTokens = 3400, .At = at("2025-05-06T07:08:09.5+02:00")};
  auto m = NewAssistant("summary", {});
  StampCompaction(m, c);
  EXPECT_EQ(ReadCompaction(m), c);
  // Moved to UTC like the message time, 07:08:09.5 at two hours ahead being 05:08:09.5, but the
  // fraction is not padded to nine digits here.
  EXPECT_EQ(m->extra[std::string(KeyCompaction)]["at"], "2025-05-06T05:08:09.5Z");
  EXPECT_EQ(ReadCompaction(saved_and_loaded(m)), c);

  struct Case {
    const char* extra;
    std::optional<Compaction> want;
  };
  // An object under the key makes a marker, even an empty one. Fields that cannot be used keep
  // their defaults without spoiling the others: the time soon gives a zero time next to a
  // superseded count of 4, cut from 4.8. The values true and null are no markers.
  const Case cases[] = {
      {R"({"tessarune_compaction":{}})", Compaction{}},
      {R"({"tessarune_compaction":{"superseded":4.8,"at":"soon"}})", Compaction{.Superseded = 4}},
      {R"({"tessarune_compaction":{"at":"2025-01-01T00:00:00.123456789Z","saved_tokens":"9"}})",
       Compaction{.At = at("2025-01-01T00:00:00.123456789Z")}},
      {R"({"tessarune_compaction":true})", std::nullopt},
      {R"({"tessarune_compaction":null})", std::nullopt},
      {R"({"tessarune_agent":"x"})", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ReadCompaction(with_extra(k.extra)), k.want) << k.extra;
    // IsCompaction has to say yes exactly where ReadCompaction finds something.
    EXPECT_EQ(IsCompaction(with_extra(k.extra)), k.want.has_value()) << k.extra;
  }
}

TEST(EffectiveView, CutsAtTheLastMarker) {
  // The number makes each marker's text and count different, which helps to tell them apart.
  auto marker = [](int n) {
    auto m = NewAssistant("summary " + std::to_string(n), {});
    StampCompaction(m, Compaction{.Superseded = n});
    return m;
  };
  const fw::MessagePtr plain1 = NewUser("1"), a = marker(1), plain2 = NewUser("2"), b = marker(2),
                       plain3 = NewUser("3");
  // It has none of the known fields, yet it still has to cut the view, because being an object is
  // enough.
  const fw::MessagePtr any_map = with_extra(R"({"tessarune_compaction":{"x":1}})");

  struct Case {
    const char* name;
    std::vector<fw::MessagePtr> list, want;
  };
  // The view starts at the last marker and includes it. With two markers in the list, everything
  // before b goes, the earlier marker a included. Without a marker the whole list is kept.
  const Case cases[] = {
      {"two markers", {plain1, a, plain2, b, plain3}, {b, plain3}},
      {"no marker", {plain1, plain2, plain3}, {plain1, plain2, plain3}},
      {"marker first", {a, plain1, plain2}, {a, plain1, plain2}},
      {"marker last", {plain1, b}, {b}},
      {"any map is a marker", {plain1, any_map, plain2}, {any_map, plain2}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveView(c.list), c.want) << c.name;  // the very same records, not copies
  }
}

// The first half of the pair says whether the call failed, the second carries the error text.
TEST(ReadToolError, ByKind) {
  // A string marks a failure even when it is empty, which is what StampToolError writes for an
  // error without text. The value true marks a failure too, but has no text to give. The value
  // false, a number and a missing key all mean no failure.
  const std::pair<const char*, std::pair<bool, std::string>> cases[] = {
      {R"({"tessarune_tool_error":"disk full"})", {true, "disk full"}},
      {R"({"tessarune_tool_error":""})", {true, ""}},
      {R"({"tessarune_tool_error":true})", {true, ""}},
      {R"({"tessarune_tool_error":false})", {false, ""}},
      {R"({"tessarune_tool_error":1})", {false, ""}},
      {R"({})", {false, ""}},
  };
  for (const auto& [extra, want] : cases) EXPECT_EQ(ReadToolError(with_extra(extra)), want) << extra;
  EXPECT_EQ(ReadToolError(nullptr), (std::pair<bool, std::string>{false, ""}));
}

TEST(MIMEOfExt, TableAndExtensionRule) {
  // The last extension decides, in any letter case, so a.tar.gz is judged by gz. Only the last
  // path element counts: the dot in release.d/notes belongs to a directory, and a.png/ ends in an
  // empty element. A name that is nothing but an extension, like .png, still matches. Unlisted,
  // empty and missing extensions fall back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.md", "text/markdown"},
      {"a.markdown", "text/markdown"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.htm", "text/html"},
      {"a.HTML", "text/html"},
      {"a.json", "application/json"},
      {"a.xml", "application/xml"},
      {"a.yml", "application/yaml"},
      {"a.yaml", "application/yaml"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.tar.gz", "application/gzip"},
      {"backup.tar", "application/gzip"},
      {"a.png", "image/png"},
      {"IMG_1.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"dir/a.webp", "image/webp"},
      {"a.docx", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"release.d/notes", "application/octet-stream"},
      {"a.png/", "application/octet-stream"},
      {".png", "image/png"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(MIMEOfExt(name), want) << name;
}

// Both part lists can be filled at once, which lets a test show which list a function reads and in
// which order.
fw::MessagePtr with_parts(std::string role, std::vector<fw::InputPart> in, std::vector<fw::OutputPart> out) {
  auto m = std::make_shared<fw::Message>();
  m->role = std::move(role);
  m->user_input_multi_content = std::move(in);
  m->assistant_output_multi_content = std::move(out);
  return m;
}

TEST(Texts, PlainVisibleAndReasoning) {
  // The image part carries a text of its own to prove that parts are chosen by type. The empty
  // text part must not leave a blank line: the result is a and b with one line break between them,
  // not two.
  const std::vector<fw::InputPart> in = {{.type = "text", .text = "a"},
                                         {.type = "image_url", .text = "skip"},
                                         {.type = "text", .text = ""},
                                         {.type = "text", .text = "b"}};
  // Reasoning text can sit in the part itself or in its nested reasoning value. The last part has
  // both, with the nested one empty, and its own text is used.
  const std::vector<fw::OutputPart> out = {
      {.type = "text", .text = "a"},
      {.type = "reasoning", .text = "r1"},
      {.type = "text", .text = "b"},
      {.type = "reasoning", .reasoning = fw::OutputReasoning{.text = "r2"}},
      {.type = "reasoning", .text = "own", .reasoning = fw::OutputReasoning{}}};

  const auto user = with_parts("user", in, {});
  EXPECT_EQ(Text(user), "a\nb");
  EXPECT_EQ(UserText(user), "a\nb");
  const auto both = with_parts("user", in, {{.type = "text", .text = "c"}});
  // When both lists are filled, the text of the user parts comes before that of the assistant
  // parts.
  EXPECT_EQ(Text(both), "a\nb\nc");

  const auto chunk = with_parts("assistant", {}, out);
  // The assistant functions join parts with nothing between them, because pieces of a streamed
  // reply already hold their own spacing. Text puts a line break between the same parts.
  EXPECT_EQ(AssistantDeltaText(chunk), "ab");
  EXPECT_EQ(AssistantText(chunk), "ab");
  EXPECT_EQ(Text(chunk), "a\nb");
  EXPECT_EQ(UserText(chunk), "");
  EXPECT_EQ(AssistantDeltaReasoning(chunk), "r1r2own");

  // The precedence differs by kind. Plain content wins over the parts, but reasoning parts win
  // over reasoning_content, so why does not appear here.
  auto content = with_parts("assistant", in, out);
  content->content = "whole";
  content->reasoning_content = "why";
  EXPECT_EQ(Text(content), "whole");
  EXPECT_EQ(AssistantText(content), "whole");
  EXPECT_EQ(AssistantDeltaReasoning(content), "r1r2own");

  // Text does not look into multi_content. With no reasoning parts present, reasoning_content is
  // used after all.
  auto legacy = std::make_shared<fw::Message>(fw::Message{
      .role = "user", .multi_content = {{.type = "text", .text = "old"}}, .reasoning_content = "why"});
  EXPECT_EQ(Text(legacy), "");
  EXPECT_EQ(AssistantDeltaReasoning(legacy), "why");
  EXPECT_EQ(Text(nullptr), "");
  EXPECT_EQ(AssistantDeltaReasoning(nullptr), "");
}

TEST(HasContent, LooksAtEverythingButUserParts) {
  // A role alone is not content. For the lists it is enough that an entry exists: a default tool
  // call or part with nothing in it already counts. Text in user parts does not count.
  const std::pair<fw::Message, bool> cases[] = {
      {fw::Message{.role = "assistant"}, false},
      {fw::Message{.content = "x"}, true},
      {fw::Message{.reasoning_content = "x"}, true},
      {fw::Message{.tool_calls = {{}}}, true},
      {fw::Message{.multi_content = {{}}}, true},
      {fw::Message{.assistant_output_multi_content = {{}}}, true},
      {fw::Message{.user_input_multi_content = {{.type = "text", .text = "x"}}}, false},
  };
  for (const auto& [m, want] : cases)
    EXPECT_EQ(HasContent(std::make_shared<fw::Message>(m)), want) << fw::encode_message(m);
  EXPECT_FALSE(HasContent(nullptr));
}

TEST(ToolCalls, ConstructorsAndExtraction) {
  const std::vector<ToolCall> calls = {{"c0", "ls", "{}", 0}, {"c1", "cat", R"({"p":"a"})", 1}};
  const auto m = NewAssistant("working", calls);
  // The index comes from the ToolCall, and type is written as an empty string because NewAssistant
  // is given none.
  EXPECT_EQ(
      fw::encode_message(*m),
      R"({"role":"assistant","content":"working","tool_calls":[{"index":0,"id":"c0","type":"",)"
      R"("function":{"name":"ls","arguments":"{}"}},{"index":1,"id":"c1","type":"","function":{"name":"cat",)"
      R"("arguments":"{\"p\":\"a\"}"}}]})");
  EXPECT_EQ(ToolCalls(m), calls);
  EXPECT_EQ(ToolCalls(saved_and_loaded(m)), calls);

  // A framework call whose index was not set reads as index 0.
  auto no_index = std::make_shared<fw::Message>();
  no_index->tool_calls = {fw::ToolCall{.id = "x", .function = {"f", "[]"}}};
  EXPECT_EQ(ToolCalls(no_index), (std::vector<ToolCall>{{"x", "f", "[]", 0}}));
  EXPECT_TRUE(ToolCalls(nullptr).empty());

  EXPECT_EQ(fw::encode_message(*NewUser("hi")), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(fw::encode_message(*NewToolResult("c1", "ls", "a b")),
            R"({"role":"tool","content":"a b","tool_call_id":"c1","tool_name":"ls"})");
}

// With the defaults this is a bare text chunk without a role. Giving an id or the role tool is
// what marks it as part of a tool result.
fw::MessagePtr chunk(std::string content, std::string id = "", std::string name = "", std::string role = "") {
  auto m = std::make_shared<fw::Message>();
  m->role = std::move(role);
  m->content = std::move(content);
  m->tool_call_id = std::move(id);
  m->tool_name = std::move(name);
  return m;
}

TEST(ToolResults, VariantsAndDraining) {
  const auto result = NewToolResult("c1", "ls", "a.txt");
  // The variant itself has no role here, so the message alone has to identify it as a tool result.
  const fw::MessageVariant finished{.message = result};
  EXPECT_TRUE(VariantIsToolResult(&finished));
  EXPECT_EQ(DrainToolResult(&finished), (DrainedToolResult{"a.txt", "c1", "ls"}));

  const fw::MessageVariant assistant{.message = NewAssistant("hello", {}), .role = "assistant"};
  EXPECT_FALSE(VariantIsToolResult(&assistant));
  // Draining something that is no tool result still gives its text, with id and name empty.
  EXPECT_EQ(DrainToolResult(&assistant), (DrainedToolResult{"hello", "", ""}));

  // One sign is enough: a tool call id on the message, or the role tool on the variant even
  // without a message.
  const fw::MessageVariant by_id{.message = chunk("x", "c9")};
  EXPECT_TRUE(VariantIsToolResult(&by_id));
  const fw::MessageVariant by_role{.role = "tool"};
  EXPECT_TRUE(VariantIsToolResult(&by_role));
  EXPECT_EQ(DrainToolResult(&by_role), DrainedToolResult{});
  EXPECT_FALSE(VariantIsToolResult(nullptr));
  EXPECT_EQ(DrainToolResult(nullptr), DrainedToolResult{});

  // A streamed result: results joined with the text of chunks that carry none, up to the error.
  auto stream = std::make_shared<fw::MessageStream>(
      fw::MessageStream::from({chunk("part one, ", "", "", "tool"), chunk("plain ", "", "", "assistant"),
                               chunk("part two", "c2", "grep"), chunk("", "c3", "other", "tool"), nullptr},
                              Error("stream broke")));
  // The id and name come from the chunk with c2 and grep, and the later c3 chunk, which has no
  // text, does not replace them. The null chunk adds nothing. The error ends the reading but does
  // not discard what was gathered before it.
  const fw::MessageVariant streamed{.is_streaming = true, .stream = stream, .role = "tool"};
  EXPECT_EQ(DrainToolResult(&streamed), (DrainedToolResult{"part one, plain part two", "c2", "grep"}));
  EXPECT_TRUE(stream->valid()) << "draining leaves the stream to its owner";
}

TEST(ConcatChunks, NoneOneOrMany) {
  // Having nothing to join is an error, not an empty message.
  auto none = ConcatChunks({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no chunks to concat");

  const std::vector<fw::MessagePtr> one = {chunk("x")};
  auto same = ConcatChunks(one);
  ASSERT_TRUE(same);
  // A single chunk comes back as the same object, so a caller who changes the result also changes
  // the input.
  EXPECT_EQ(same->get(), one[0].get());

  // The second chunk has no role, and the joined message keeps the one from the first.
  auto joined = ConcatChunks(std::vector<fw::MessagePtr>{chunk("a", "", "", "assistant"), chunk("b")});
  ASSERT_TRUE(joined);
  EXPECT_EQ(AssistantText(*joined), "ab");
  EXPECT_EQ((*joined)->role, "assistant");
}

}  // namespace
}  // namespace tessarune::message
