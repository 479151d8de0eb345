/*
 * Checks how run rows are chosen, ordered, merged and stored as JSON, and when a lease or a
 * pending approval counts. Small helpers build times and runs and flatten a list of runs to
 * strings, so that one comparison covers both order and content. Most tests walk a table of cases
 * and print the case on failure. The JSON tests fix the exact bytes written, then send values
 * through writing and reading, then check which values and rows are refused and with what message.
 */
#include "storage/records.h"

#include <gtest/gtest.h>

#include "storage/storage.h"

namespace tessarune::storage {
namespace {

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
Time at(std::string_view text) {
  return *Time::parse_rfc3339(text);
}

// Fills only the fields that choosing, sorting and folding are tested on. Leaving out epoch and
// start gives 0 and the zero time, so such runs tie on both.
storage::Run run(std::string id, RunState state, uint64_t epoch = 0, Time started = {}) {
  return storage::Run{.RunID = std::move(id), .State = state, .Epoch = epoch, .StartedAt = started};
}

// Joins id and state, as in "b:running", so that two rows with the same id can still be told apart
// in the expected list.
std::vector<std::string> ids(const std::vector<storage::Run>& runs) {
  std::vector<std::string> out;
  for (const storage::Run& r : runs) out.push_back(r.RunID + ":" + String(r.State));
  return out;
}

// Each state must survive writing and reading as its word. The words are stored in rows, so
// renaming one here means that existing rows no longer read back.
TEST(RunState, WordsTerminalAndJson) {
  const std::pair<RunState, const char*> words[] = {{RunState::starting, "starting"},
                                                    {RunState::running, "running"},
                                                    {RunState::waiting_approval, "waiting_approval"},
                                                    {RunState::completed, "completed"},
                                                    {RunState::failed, "failed"},
                                                    {RunState::aborted, "aborted"},
                                                    {RunState::interrupted, "interrupted"}};
  for (const auto& [state, word] : words) {
    EXPECT_EQ(String(state), word);
    EXPECT_EQ(MarshalJSON(state), "\"" + std::string(word) + "\"");
    // Starts from a fixed state so that, for the six other words, a read that reported success
    // without storing anything would fail the comparison.
    RunState back = RunState::failed;
    ASSERT_TRUE(UnmarshalJSON(*MarshalJSON(state), back));
    EXPECT_EQ(back, state);
    // Only starting and running are live. A run waiting for approval already counts as ended,
    // which ActiveRun relies on below.
    EXPECT_EQ(IsTerminal(state), state != RunState::starting && state != RunState::running) << word;
  }
  // 7 is one past interrupted, the last state. Text output falls back to a word and the state
  // counts as terminal, but JSON output is an error, so "unknown" never gets into a row.
  EXPECT_EQ(String(static_cast<RunState>(7)), "unknown");
  EXPECT_TRUE(IsTerminal(static_cast<RunState>(7)));
  auto unknown = MarshalJSON(static_cast<RunState>(7));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot write unknown run state 7");
}

TEST(RunState, UnmarshalRefusesOtherWordsAndLeavesTheState) {
  // Words match by exact case, and "unknown" is refused although String can return it. A JSON null
  // is treated as an empty word, hence the empty quotes in its message, while a number is refused
  // for its type.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Running")", R"(unknown run state "Running")"},
      {R"("unknown")", R"(unknown run state "unknown")"},
      {"null", R"(unknown run state "")"},
      {"3", "json: cannot read a run state from a number"},
  };
  for (const auto& [data, want] : cases) {
    // Preset to a state that no case names, so the last check shows that a failed read leaves the
    // target as it was.
    RunState s = RunState::aborted;
    auto r = UnmarshalJSON(data, s);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(s, RunState::aborted);
  }
  RunState s = RunState::starting;
  ASSERT_TRUE(UnmarshalJSON(R"("interrupted")", s));
  // Fixes the number behind the last state; adding or reordering states changes it, and with it
  // the out-of-range value 7 used above.
  EXPECT_EQ(static_cast<int>(s), 6);
}

// Terminal runs are dropped first, whatever their epoch. Among the rest the higher epoch wins,
// then the later start, then the earlier place in the list. With a at epoch 5 and t1, and b at
// epoch 3 and t2, a wins although b started later.
TEST(ActiveRun, HighestEpochThenLaterStartThenFirstListed) {
  const Time t1 = at("2025-01-01T00:00:01Z"), t2 = at("2025-01-01T00:00:02Z");
  struct Case {
    const char* name;
    std::vector<storage::Run> runs;
    // Holds the expected RunID, or nullopt when no run is active.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"only ended runs, waiting for approval included",
       {run("a", RunState::waiting_approval, 9), run("b", RunState::completed, 8)},
       std::nullopt},
      {"higher epoch wins over a later start",
       {run("a", RunState::running, 5, t1), run("b", RunState::starting, 3, t2)},
       "a"},
      {"higher epoch later in the list",
       {run("a", RunState::running, 3, t2), run("b", RunState::running, 5, t1)},
       "b"},
      {"equal epochs: the later start",
       {run("a", RunState::running, 5, t1), run("b", RunState::starting, 5, t2)},
       "b"},
      {"equal epochs and starts: the first",
       {run("a", RunState::running, 5, t1), run("b", RunState::running, 5, t1)},
       "a"},
      {"an ended run with a higher epoch is ignored",
       {run("a", RunState::running, 1), run("b", RunState::waiting_approval, 5)},
       "a"},
  };
  for (const Case& c : cases) {
    const auto got = ActiveRun(c.runs);
    // Must stop the test on a mismatch, since the next check dereferences want whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->RunID, *c.want) << c.name;
    }
  }
}

TEST(SortRunsByStart, StableByStartThenRunId) {
  // t2 is half a second after t1 and written with a numeric offset. Comparing whole seconds would
  // make all five rows tie and move a to the front.
  const Time t1 = at("2025-01-01T00:00:01Z"), t2 = at("2025-01-01T00:00:01.5+00:00");
  // The t1 rows arrive as b, c, b and leave as b, b, c; the t2 rows d, a leave as a, d. Both b
  // rows tie on start and id, so running must stay before completed, which an unstable sort would
  // not guarantee.
  std::vector<storage::Run> runs = {run("d", RunState::running, 0, t2), run("b", RunState::running, 0, t1),
                                    run("a", RunState::failed, 0, t2), run("c", RunState::running, 0, t1),
                                    run("b", RunState::completed, 0, t1)};
  SortRunsByStart(runs);
  EXPECT_EQ(ids(runs),
            (std::vector<std::string>{"b:running", "b:completed", "c:running", "a:failed", "d:running"}));
}

// Rows act as a log in which a later row replaces an earlier one with the same id but keeps its
// place. A, B, A folds to two rows: A with its completed state, still ahead of B.
TEST(FoldRuns, LastRowWinsInFirstPlace) {
  EXPECT_EQ(ids(FoldRuns(std::vector<storage::Run>{run("A", RunState::starting), run("B", RunState::starting),
                                                   run("A", RunState::completed)})),
            (std::vector<std::string>{"A:completed", "B:starting"}));
  // An empty id is a key like any other: its two rows fold together instead of being skipped or
  // kept apart.
  EXPECT_EQ(ids(FoldRuns(std::vector<storage::Run>{run("", RunState::starting), run("x", RunState::running),
                                                   run("", RunState::failed)})),
            (std::vector<std::string>{":failed", "x:running"}));
  EXPECT_TRUE(FoldRuns({}).empty());
}

// A lease is expired once now reaches ExpiresAt, so equality counts as expired and a single
// Duration unit later does not. A default lease carries the zero time and is therefore expired as
// well.
TEST(Lease, ExpiredFromTheInstantOfItsExpiry) {
  const Time now = at("2025-06-01T12:00:00.5Z");
  EXPECT_TRUE(Lease{.ExpiresAt = now}.Expired(now));
  EXPECT_TRUE(Lease{.ExpiresAt = now.add(Duration(-1))}.Expired(now));
  EXPECT_FALSE(Lease{.ExpiresAt = now.add(Duration(1))}.Expired(now));
  EXPECT_TRUE(Lease{}.Expired(now));
}

TEST(PendingApproval, HasExactIds) {
  const PendingApproval p{{{.InterruptID = "int_a"}, {.InterruptID = "int_b"}}};
  EXPECT_TRUE(p.Has("int_b"));
  // "int_" is a prefix of both ids, so this fails if matching ever becomes a prefix or substring
  // search.
  EXPECT_FALSE(p.Has("int_"));
  EXPECT_FALSE(p.Has(""));
  EXPECT_TRUE(Has(std::optional<PendingApproval>(p), "int_a"));
  // The free function accepts an optional, so callers need not test for a missing approval first;
  // nothing pending means no id matches.
  EXPECT_FALSE(Has(std::nullopt, "int_a"));
}

// Compares whole strings, so key order and the choice between omitting and writing an empty field
// are both fixed. Runs, operations and approval records drop empty optional texts, yet zero times
// are still written, and Meta writes every key.
TEST(StorageJson, GoldenBytes) {
  struct Case {
    const char* name;
    json::Ordered value;
    std::string want;
  };
  // Every field is set, to show the full key order. The epoch is the largest 64-bit unsigned
  // value, which a detour through a double would round. The times show that fractions keep only
  // the digits they need: none, .25 and .000000001.
  const storage::Run full{.RunID = "r2",
                          .SessionID = "s",
                          .Kind = contract::TurnKind::resume,
                          .State = RunState::failed,
                          .Epoch = 18446744073709551615u,
                          .Owner = "inst",
                          .ParentRunID = "r1",
                          .StartedAt = at("2025-01-02T03:04:05Z"),
                          .UpdatedAt = at("2025-01-02T03:04:05.25Z"),
                          .EndedAt = at("2025-01-02T03:04:06.000000001Z"),
                          .ErrorCode = "model_error",
                          .ErrorMessage = "a <b> & c",
                          .MCPServers = {"fs", "web"},
                          .AuthorizationMode = "trusted",
                          .TreeFingerprint = "ab12"};
  // Writing a run can fail on an unknown kind or state, so its result is dereferenced; the other
  // types convert directly. Approved has three cases: unset leaves the key out, while false and
  // true are both written, so a refusal differs from no decision.
  const Case cases[] = {
      {"an open run keeps ended_at", *to_json(storage::Run{.RunID = "r1", .SessionID = "s", .Epoch = 1}),
       R"({"run_id":"r1","session_id":"s","kind":"query","state":"starting","epoch":1,)"
       R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","ended_at":"0001-01-01T00:00:00Z"})"},
      {"every run key", *to_json(full),
       R"({"run_id":"r2","session_id":"s","kind":"resume","state":"failed","epoch":18446744073709551615,)"
       R"("owner":"inst","parent_run_id":"r1","started_at":"2025-01-02T03:04:05Z",)"
       R"("updated_at":"2025-01-02T03:04:05.25Z","ended_at":"2025-01-02T03:04:06.000000001Z",)"
       R"("error_code":"model_error","error_message":"a <b> & c","mcp_servers":["fs","web"],)"
       R"("authorization_mode":"trusted","tree_fingerprint":"ab12"})"},
      {"a refusal writes approved false",
       to_json(Operation{
           .Seq = 3, .Kind = "approval.resolved", .Actor = "user", .InterruptID = "i", .Approved = false}),
       R"({"seq":3,"at":"0001-01-01T00:00:00Z","kind":"approval.resolved","actor":"user","interrupt_id":"i",)"
       R"("approved":false})"},
      {"no decision, no approved key", to_json(Operation{}),
       R"({"seq":0,"at":"0001-01-01T00:00:00Z","kind":"","actor":""})"},
      {"every operation key",
       to_json(Operation{.Seq = 1,
                         .At = at("2025-03-04T05:06:07.8+01:00"),
                         .Kind = "file.uploaded",
                         .Actor = "user",
                         .RunID = "r",
                         .TurnKind = "query",
                         .InterruptID = "i",
                         .ToolName = "t",
                         .Approved = true,
                         .AgentID = "a",
                         .ProjectID = "p",
                         .Mode = "full",
                         .Title = "T",
                         .Path = "w/x",
                         .Name = "x",
                         .Size = 12,
                         .State = "completed"}),
       R"({"seq":1,"at":"2025-03-04T05:06:07.8+01:00","kind":"file.uploaded","actor":"user","run_id":"r",)"
       R"("turn_kind":"query","interrupt_id":"i","tool_name":"t","approved":true,"agent_id":"a","project_id":"p",)"
       R"("mode":"full","title":"T","path":"w/x","name":"x","size":12,"state":"completed"})"},
      {"approval record omits empty texts", to_json(ApprovalRecord{.InterruptID = "i"}),
       R"({"interrupt_id":"i","approved":false,"decided_at":"0001-01-01T00:00:00Z"})"},
      {"full approval record",
       to_json(ApprovalRecord{.InterruptID = "i",
                              .ToolName = "execute",
                              .Approved = true,
                              .Reason = "ok",
                              .DecidedAt = at("2025-01-01T00:00:00Z"),
                              .RequestedByAgent = "main"}),
       R"({"interrupt_id":"i","tool_name":"execute","approved":true,"reason":"ok","decided_at":"2025-01-01T00:00:00Z",)"
       R"("requested_by_agent":"main"})"},
      {"meta writes every key", to_json(Meta{.ID = "s"}),
       R"({"id":"s","title":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
       R"("message_count":0})"},
  };
  // With default options the encoder leaves <, > and & as they are, as the error_message of the
  // full run shows.
  for (const Case& c : cases) EXPECT_EQ(json::encode(c.value), c.want) << c.name;
}

TEST(StorageJson, RefusesToWriteWordsThatCannotBeReadBack) {
  // Only one field is bad at a time: the kind is restored before the state is broken, so each
  // message can come from one cause only.
  storage::Run r{.RunID = "r", .Kind = static_cast<contract::TurnKind>(2)};
  auto kind = to_json(r);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "cannot write unknown turn kind 2");
  r.Kind = contract::TurnKind::query;
  r.State = static_cast<RunState>(9);
  auto state = to_json(r);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "cannot write unknown run state 9");
}

// Writes v, parses the text and reads it into a default T. Callers compare the result with ==, so
// a field that is written but not read, or the reverse, shows up as a difference.
template <class T>
T round_trip(const T& v) {
  // The Result wrapper lets one template take both the fallible to_json of a run and the plain
  // ones. HTML escaping is on here, unlike in the golden cases, so reading must also undo escapes
  // such as those for the run id "<&>".
  const std::string text = json::encode(*Result<json::Ordered>(to_json(v)), {.escape_html = true});
  T back{};
  auto r = read_json(*json::parse_ordered(text), back);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return back;
}

TEST(StorageJson, RoundTrips) {
  // Covers an all-default run, a clock time at full precision, a +05:30 offset, and a message with
  // a line break and quotes.
  const storage::Run runs[] = {
      storage::Run{},
      storage::Run{
          .RunID = "r", .Kind = contract::TurnKind::resume, .State = RunState::waiting_approval, .Epoch = 7},
      storage::Run{.RunID = "<&>",
                   .SessionID = "s",
                   .State = RunState::interrupted,
                   .StartedAt = Time::now(),
                   .UpdatedAt = at("2025-01-02T03:04:05.123+05:30"),
                   .EndedAt = at("2025-01-02T03:04:06Z"),
                   .ErrorMessage = "line\nbreak \"quoted\"",
                   .MCPServers = {"a"},
                   .AuthorizationMode = "full",
                   .TreeFingerprint = "f"},
  };
  for (const storage::Run& r : runs) EXPECT_EQ(round_trip(r), r) << r.RunID;

  // Approved is unset, false and true in turn, and all three must stay distinct. Size -1 checks
  // that a negative number is neither dropped nor read as unsigned.
  const Operation ops[] = {Operation{},
                           Operation{.Seq = 2,
                                     .At = Time::now(),
                                     .Kind = "run.finished",
                                     .Actor = "system",
                                     .Approved = false,
                                     .Size = -1,
                                     .State = "failed"},
                           Operation{.Kind = "approval.resolved", .Approved = true}};
  for (const Operation& o : ops) EXPECT_EQ(round_trip(o), o);

  const ApprovalRecord records[] = {ApprovalRecord{}, ApprovalRecord{"i", "t", true, "r", Time::now(), "a"}};
  for (const ApprovalRecord& a : records) EXPECT_EQ(round_trip(a), a);

  const Meta metas[] = {Meta{}, Meta{"id", "Title \u00e9", at("2025-01-01T00:00:00Z"), Time::now(), 42}};
  for (const Meta& m : metas) EXPECT_EQ(round_trip(m), m);
}

// Key names match in any case and unknown keys are skipped, but the words stored under them stay
// case-sensitive: "Kind" is accepted as a key while "Query" is refused as a value.
TEST(StorageJson, ReadsKeysInAnyCaseAndRefusesBadRows) {
  storage::Run r;
  ASSERT_TRUE(
      read_json(*json::parse_ordered(R"({"RUN_ID":"x","Kind":"resume","state":"running","extra":1})"), r));
  EXPECT_EQ(r.RunID, "x");
  EXPECT_EQ(r.Kind, contract::TurnKind::resume);
  EXPECT_EQ(r.State, RunState::running);

  // Each message names the type and key that failed, followed by the cause, so a bad row can be
  // traced to its field.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"kind":"Query"})", R"(json: cannot read Run.kind: unknown turn kind "Query")"},
      {R"({"state":"done"})", R"(json: cannot read Run.state: unknown run state "done")"},
      {R"({"epoch":-1})", "json: cannot read Run.epoch: want an unsigned integer, got number"},
      {R"({"ended_at":""})", "json: cannot read Run.ended_at: parsing time"},
      {R"({"mcp_servers":"fs"})", "json: cannot read Run.mcp_servers: want a list of strings, got string"},
  };
  for (const auto& [text, want] : bad) {
    storage::Run row;
    auto res = read_json(*json::parse_ordered(text), row);
    ASSERT_FALSE(res) << text;
    // Compares only the start, because the expected text for ended_at stops at "parsing time" and
    // leaves out the detail that follows.
    EXPECT_TRUE(res.error().message().starts_with(want)) << res.error().message();
  }
  Operation op;
  auto res = read_json(*json::parse_ordered(R"({"approved":"yes"})"), op);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "json: cannot read Operation.approved: want a boolean, got string");
}

// Callers can test for the missing session with is() even after context has been added, so they
// need not compare message text.
TEST(ErrSessionNotFound, KeepsItsIdentityThroughWrapping) {
  const Error wrapped = wrapf(ErrSessionNotFound, "open session {}", "abc");
  EXPECT_TRUE(is(wrapped, ErrSessionNotFound));
  EXPECT_EQ(ErrSessionNotFound.message(), "session not found");
}

}  // namespace
}  // namespace tessarune::storage
