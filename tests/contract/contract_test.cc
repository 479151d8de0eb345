/*
 * Pins the exact text and JSON that the contract types turn into, and how reading that text back
 * succeeds or fails. The tests compare whole strings, so a reordered key, an added space or a
 * reworded error fails them. Writing is checked against fixed bytes first, then by a round trip
 * through text, and reading also with input of the wrong kind. Tables of cases drive most tests;
 * at() supplies their fixed times and round_trip() the write, parse and read sequence. The tests
 * share no state.
 */
#include "contract/contract.h"

#include <gtest/gtest.h>

namespace tessarune::contract {
namespace {

// Dereferences the parse result unchecked, so text must be valid RFC 3339; it is meant for
// literals only.
Time at(std::string_view text) {
  return *Time::parse_rfc3339(text);
}

TEST(TurnKind, WordsAndJson) {
  EXPECT_EQ(String(TurnKind::query), "query");
  EXPECT_EQ(String(TurnKind::resume), "resume");
  // A value without an enumerator still gets a word, so String can be used on any number cast to
  // the type.
  EXPECT_EQ(String(static_cast<TurnKind>(2)), "unknown");
  EXPECT_EQ(String(static_cast<TurnKind>(255)), "unknown");

  EXPECT_EQ(MarshalJSON(TurnKind::query), "\"query\"");
  EXPECT_EQ(MarshalJSON(TurnKind::resume), "\"resume\"");
  // A kind that prints as "unknown" would never read back, so it is not written at all.
  auto unknown = MarshalJSON(static_cast<TurnKind>(2));
  // The error gives the number, since the word would be the same for each unnamed value.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot write unknown turn kind 2");
}

TEST(TurnKind, UnmarshalAcceptsOnlyTheTwoWords) {
  struct Case {
    const char* data;
    std::optional<TurnKind> want;  // nullopt: fails
    const char* error;
  };
  // null is read as an empty word and so fails as an unknown kind, while a number fails earlier
  // because of its JSON type. The last case is a string without its closing quote, which fails in
  // the JSON parser.
  const Case cases[] = {
      {R"("query")", TurnKind::query, ""},
      {R"("resume")", TurnKind::resume, ""},
      {R"("unknown")", std::nullopt, R"(unknown turn kind "unknown")"},
      {R"("Resume")", std::nullopt, R"(unknown turn kind "Resume")"},
      {"null", std::nullopt, R"(unknown turn kind "")"},
      {"1", std::nullopt, "json: cannot read a turn kind from a number"},
      {"\"query", std::nullopt, "json: "},
  };
  for (const Case& c : cases) {
    // 7 is no valid kind, so it shows both outcomes: a successful read must replace it, a failed
    // one must leave it.
    TurnKind k = static_cast<TurnKind>(7);
    auto r = UnmarshalJSON(c.data, k);
    if (c.want) {
      ASSERT_TRUE(r) << c.data << ": " << r.error().message();
      EXPECT_EQ(k, *c.want);
    } else {
      ASSERT_FALSE(r) << c.data;
      // Only the start is compared, because the unterminated string's case fixes no more than the
      // "json: " prefix and leaves the parser's wording free.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_EQ(static_cast<int>(k), 7) << "left unchanged on failure";
    }
  }
}

TEST(AuthorizationMode, Parse) {
  // Surrounding white space is dropped before the word is matched, including U+3000, the
  // ideographic space, so trimming by ASCII alone would fail the last case.
  const std::pair<const char*, const char*> good[] = {{"default", "default"},
                                                      {"trusted", "trusted"},
                                                      {"full", "full"},
                                                      {" \tfull\n", "full"},
                                                      {"\u3000full", "full"}};
  for (const auto& [in, want] : good) EXPECT_EQ(ParseAuthorizationMode(in), want) << in;
  // Case matters, and the error quotes the input untrimmed: " admin " keeps both its spaces.
  const std::pair<const char*, const char*> bad[] = {
      {"Full", R"(unknown authorization mode "Full")"},
      {"", R"(unknown authorization mode "")"},
      {" admin ", R"(unknown authorization mode " admin ")"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseAuthorizationMode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(AuthorizationMode, RidesInTheContext) {
  const Context bg;
  EXPECT_EQ(ModeOf(bg), "default");
  // An empty mode reads as the default, the same as a context that never had one set.
  EXPECT_EQ(ModeOf(WithMode(bg, "")), "default");
  EXPECT_EQ(ModeOf(WithMode(bg, "full")), "full");
  // The innermost call wins: "trusted" set over "full" gives "trusted".
  EXPECT_EQ(ModeOf(WithMode(WithMode(bg, "full"), "trusted")), "trusted");
  EXPECT_EQ(SessionWorkspace(bg), "");
  // Mode and workspace are kept apart: adding the workspace on top must not hide the mode set
  // beneath it.
  const Context turn = WithSessionWorkspace(WithMode(bg, "trusted"), "/data/s/workspace");
  EXPECT_EQ(SessionWorkspace(turn), "/data/s/workspace");
  EXPECT_EQ(ModeOf(turn), "trusted");
}

TEST(Usage, IsZeroLooksAtTotalAndPromptOnly) {
  EXPECT_TRUE(Usage{}.IsZero());
  // Completion 5, reasoning 2 and cached 1 still count as zero, since total and prompt are both 0.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_TRUE((Usage{.CompletionTokens = 5, .ReasoningTokens = 2, .CachedTokens = 1}.IsZero()));
  EXPECT_FALSE(Usage{.PromptTokens = 1}.IsZero());
  EXPECT_FALSE(Usage{.TotalTokens = 1}.IsZero());
}

TEST(ContractJson, GoldenBytes) {
  struct Case {
    const char* name;
    // Held as a Result so that a failed conversion is reported under its case name in the loop,
    // before the value is dereferenced.
    Result<json::Ordered> value;
    std::string want;
  };
  const Case cases[] = {
      {"usage writes every count", to_json(Usage{.PromptTokens = 3, .TotalTokens = 4}),
       R"({"prompt_tokens":3,"completion_tokens":0,"total_tokens":4,"reasoning_tokens":0,"cached_tokens":0})"},
      {"context usage omits empty provider, model, thresholds",
       to_json(ContextUsage{.Agent = "main", .UsedTokens = 10, .ContextWindow = 100}),
       R"({"agent":"main","used_tokens":10,"context_window":100,"updated_at":"0001-01-01T00:00:00Z"})"},
      {"full context usage",
       to_json(ContextUsage{.Agent = "a",
                            .Provider = "p",
                            .Model = "m",
                            .UsedTokens = 1,
                            .ContextWindow = 2,
                            .SummarizeAt = 3,
                            .Summarized = 4,
                            .UpdatedAt = at("2025-01-02T03:04:05.5Z")}),
       R"({"agent":"a","provider":"p","model":"m","used_tokens":1,"context_window":2,"summarize_at":3,)"
       R"("summarized":4,"updated_at":"2025-01-02T03:04:05.5Z"})"},
      {"an empty detail keeps only its time", to_json(InterruptDetail{}),
       R"({"created_at":"0001-01-01T00:00:00Z"})"},
      {"arguments are embedded as the exact text the model sent",
       to_json(InterruptDetail{.ToolCallID = "c1",
                               .ToolName = "execute",
                               .Arguments = R"({ "cmd": "ls <dir>", "n": [1, 2] })",
                               .Message = "run it?",
                               .RequestedByAgent = "main",
                               .SubagentRunID = "sub",
                               .CreatedAt = at("2025-01-02T03:04:05.123456789+02:00")}),
       R"({"tool_call_id":"c1","tool_name":"execute","arguments":{ "cmd": "ls <dir>", "n": [1, 2] },)"
       R"("message":"run it?",)"
       R"("requested_by_agent":"main","subagent_run_id":"sub","created_at":"2025-01-02T03:04:05.123456789+02:00"})"},
      {"pending interrupt without detail", to_json(PendingInterrupt{.InterruptID = "int_1"}),
       R"({"interrupt_id":"int_1"})"},
      {"pending interrupt with detail", to_json(PendingInterrupt{"", InterruptDetail{.ToolName = "x"}}),
       R"({"interrupt_id":"","detail":{"tool_name":"x","created_at":"0001-01-01T00:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.value) << c.name;
    // Encoding must add no white space of its own, yet keep the spaces and the unescaped < and >
    // inside embedded arguments.
    EXPECT_EQ(json::encode(*c.value), c.want) << c.name;
  }
}

TEST(ContractJson, ArgumentsThatAreNotJsonAreNotWritten) {
  // The detail is nested in a pending interrupt to show that its failure reaches the outer
  // to_json, with no prefix added for the outer type.
  auto r = to_json(PendingInterrupt{"i", InterruptDetail{.Arguments = "{not json"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("contract: the arguments of an interrupt detail are not JSON: json: "))
      << r.error().message();
}

template <class T>
T round_trip(const T& v) {
  // The explicit Result gives one form to dereference, whether to_json returns a plain value or a
  // Result. A value that cannot be written must not be passed, as neither this nor the parse below
  // is checked.
  const std::string text = json::encode(*Result<json::Ordered>(to_json(v)));
  T back{};
  auto r = read_json(*json::parse_ordered(text), back);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return back;
}

TEST(ContractJson, RoundTrips) {
  const ContextUsage usages[] = {
      ContextUsage{}, ContextUsage{.Agent = "a", .Model = "m", .SummarizeAt = 9, .UpdatedAt = Time::now()}};
  for (const auto& u : usages) EXPECT_EQ(round_trip(u), u);
  // Five different numbers, so two counts swapped in writing or reading would show.
  EXPECT_EQ(round_trip(Usage{1, 2, 3, 4, 5}), (Usage{1, 2, 3, 4, 5}));

  // int_a and int_b differ only in having no detail or an empty one, and must stay distinct; the
  // empty one survives because its created_at is still written. In int_c the key z precedes a, so
  // sorting the keys would change the arguments. In int_d the text "null" is a value and must not
  // come back as empty arguments.
  const PendingInterrupt pendings[] = {
      PendingInterrupt{.InterruptID = "int_a"},
      PendingInterrupt{"int_b", InterruptDetail{}},
      PendingInterrupt{"int_c", InterruptDetail{.ToolCallID = "c",
                                                .Arguments = R"({"z":1,"a":{"y":null,"b":"<&>"}})",
                                                .Message = "m",
                                                .CreatedAt = at("2024-02-29T23:59:59.000000001Z")}},
      PendingInterrupt{"int_d", InterruptDetail{.Arguments = "null"}},
  };
  for (const auto& p : pendings) EXPECT_EQ(round_trip(p), p) << p.InterruptID;
}

TEST(ContractJson, ReadingRefusesWrongKinds) {
  // Errors nest from the outside in: the outer field comes first, then the inner type with its own
  // field. The array case names no inner field, because reading stops at the type of the whole
  // detail.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"interrupt_id":5})", "json: cannot read PendingInterrupt.interrupt_id: want a string, got number"},
      {R"({"interrupt_id":"i","detail":{"created_at":"never"}})",
       "json: cannot read PendingInterrupt.detail: json: cannot read InterruptDetail.created_at: parsing "
       "time"},
      {R"({"interrupt_id":"i","detail":[]})",
       "json: cannot read PendingInterrupt.detail: json: cannot read InterruptDetail from an array"},
  };
  for (const auto& [text, want] : cases) {
    PendingInterrupt p;
    // Each text is valid JSON, so the unchecked parse succeeds and the failure comes from
    // read_json.
    auto r = read_json(*json::parse_ordered(text), p);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
}

}  // namespace
}  // namespace tessarune::contract
