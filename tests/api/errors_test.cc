// The error body and the error table, answered on a request and logged as they say, and the
// shared views.
#include "api/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "run/run.h"
#include "support/log_records.h"

namespace tessarune::api {
namespace {

using ::tessarune::testing::attr_text;
using ::tessarune::testing::LogRecords;

// Checks the error answers and the JSON views built from stored values. No request travels over a
// network: the fixture hands the server a request context made on the spot, then the test reads
// the status and body from that context and the log records from a logger that keeps them. Records
// pile up within a test, so the expected counts depend on the order of the calls. The view tests
// need no server; most compare the encoded JSON as exact text, so key order and left-out keys are
// part of the check.
struct Answered {
  int status;
  json::Json body;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own log and server.
class ErrorAnswers : public ::testing::Test {
 protected:
  // The server gets null for its first two arguments, so tests here can only call methods that do
  // not need them. The log is shared with the logger, which lets a test read what the server
  // wrote.
  ErrorAnswers()
      : logs_(std::make_shared<LogRecords>()),
        api_(Server::New(nullptr, nullptr, std::make_shared<httpserver::Server>("127.0.0.1:0"),
                         logging::Logger(logs_))) {}

  // Runs f on a fresh context and returns what it answered. The body has to be JSON, and the
  // method and URI set here are the ones the log record is later checked for.
  template <class F>
  Answered answer(F&& f) {
    httpserver::Context c({.method = "POST", .uri = "/v2/run?x=1"}, Context());
    f(*api_, c);
    return {c.status(), json::parse(c.answer_body()).value()};
  }

  // Must stay declared before api_: members are initialised in declaration order, and the server's
  // logger is built from this pointer.
  std::shared_ptr<LogRecords> logs_;
  std::unique_ptr<Server> api_;
};

TEST_F(ErrorAnswers, TheTable) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string message, code;
    bool retryable;
  };
  // Many rows bury the known error under a wrapper or a join, so the lookup has to search the
  // causes, not just the outermost error. Most answers keep the error's own text, but some rows
  // have a fixed one: "session not found: abc" is answered as "session not found", without the ID.
  // When two known errors are joined, the earlier table row decides, here 400 over 409. An error
  // with no row becomes a 500 whose cause is hidden.
  const std::vector<Case> cases = {
      {"empty message", ErrEmptyMessage, 400, "message must not be empty", "empty_message", false},
      {"not runnable",
       Error::with_cause("command is not runnable from a message: /new", ErrCommandNotRunnable), 400,
       "command is not runnable from a message: /new", "command_not_runnable", false},
      {"mismatch", ErrInterruptMismatch, 409, "interruptId does not match the pending approval",
       "interrupt_mismatch", false},
      {"agent", Error::with_cause("agent not found: \"x\" is not declared", ErrAgentNotFound), 400,
       "agent not found: \"x\" is not declared", "agent_not_found", false},
      {"not idle",
       Error::with_cause("session is busy; finish or stop the run first: an approval is pending",
                         ErrSessionNotIdle),
       409, "session is busy; finish or stop the run first: an approval is pending", "session_busy", true},
      {"busy",
       Error::with_cause("session is busy: a turn is already running on this session", run::ErrSessionBusy),
       409, "session is busy: a turn is already running on this session", "session_busy", true},
      {"not found", wrap("open", Error::with_cause("session not found: abc", storage::ErrSessionNotFound)),
       404, "session not found", "thread_not_found", false},
      {"no pending", run::ErrNoPendingInterrupt, 409, "no pending approval", "no_pending_interrupt", false},
      {"no checkpoint", Error::with_cause("no checkpoint to resume (session s)", run::ErrNoCheckpoint), 409,
       "this approval can no longer be resumed: its checkpoint is gone. Send a new message to continue.",
       "no_checkpoint", false},
      {"unavailable", run::agentUnavailable(Error("agent \"x\" is not declared")), 422,
       "agent \"x\" is not declared", "agent_unavailable", false},
      {"start timeout", run::ErrTurnStartTimeout, 409, "turn start timeout", "turn_start_timeout", true},
      {"superseded", run::ErrTurnSuperseded, 409, "turn superseded", "turn_superseded", true},
      {"tools not ready",
       Error::join(
           "the tools of the approved calls are not ready: MCP server \"srv\": the server is starting",
           {run::ErrToolsNotReady, Error("the server is starting")}),
       409, "the tools of the approved calls are not ready: MCP server \"srv\": the server is starting",
       "tools_not_ready", true},
      {"first row wins", Error::join("both", {ErrEmptyMessage, run::ErrNoCheckpoint}), 400, "both",
       "empty_message", false},
      {"anything else", Error("disk on fire"), 500, "internal error", "internal", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto a = answer([&](Server& s, httpserver::Context& c) { s.v2FailErr(c, tc.err); });
    EXPECT_EQ(a.status, tc.status);
    // Compares the whole object, so an unexpected kind or hint key would fail too.
    EXPECT_EQ(a.body, (json::Json{{"error", tc.message}, {"code", tc.code}, {"retryable", tc.retryable}}));
  }
  // Only the unmapped error was logged, with its cause.
  const auto records = logs_->all();
  // The cases share one log, so a count of one also proves that the fourteen mapped errors wrote
  // nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[api] request failed");
  EXPECT_EQ(records[0].level, logging::kError);
  // The log joins the public message and the cause; the client was sent only "internal error".
  EXPECT_EQ(attr_text(records[0], "detail"), "internal error: disk on fire");
  EXPECT_EQ(attr_text(records[0], "method"), "POST");
  EXPECT_EQ(attr_text(records[0], "uri"), "/v2/run?x=1");
  EXPECT_EQ(attr_text(records[0], "code"), "internal");
}

TEST_F(ErrorAnswers, TheBodyAndItsLogRecord) {
  httpserver::Context unavailable({.method = "GET"}, Context());
  // The two empty strings are the kind and the hint, which are left out of the body when empty.
  // With no cause given, the logged detail is the message alone.
  api_->v2Err(unavailable, 503, "config is not loaded yet", "config_unavailable", "", "", true, std::nullopt);
  EXPECT_EQ(unavailable.status(), 503);
  EXPECT_EQ(unavailable.answer_body(), R"({"error":"config is not loaded yet","code":"config_unavailable",)"
                                       R"("retryable":true})");
  ASSERT_EQ(logs_->all().size(), 1u);
  EXPECT_EQ(attr_text(logs_->all()[0], "detail"), "config is not loaded yet");

  httpserver::Context c({.method = "GET"}, Context());
  // Same call with kind and hint filled in, so both keys appear, between code and retryable.
  api_->v2Err(c, 409, "m", "c", "k", "h", false, Error("hidden cause"));
  EXPECT_EQ(c.answer_body(), R"({"error":"m","code":"c","kind":"k","hint":"h","retryable":false})");
  EXPECT_EQ(c.content_type(), "application/json; charset=utf-8");
  EXPECT_EQ(logs_->all().size(), 1u);  // below 500: not logged, the cause never shown

  // Reuses the context that already holds the 409 answer; the new status replaces it, and the
  // newest record is the one to read.
  api_->v2FailInternal(c, Error("why"));
  EXPECT_EQ(c.status(), 500);
  EXPECT_EQ(attr_text(logs_->all().back(), "detail"), "internal error: why");
}

TEST(Views, RunView) {
  // An unset start time is still written, as year 1, while an unset parent, end time and error are
  // left out.
  storage::Run open{
      .RunID = "r1", .Kind = contract::TurnKind::query, .State = storage::RunState::running, .Epoch = 3};
  EXPECT_EQ(
      json::encode(toRunView(open)),
      R"({"runId":"r1","state":"running","kind":"query","epoch":3,"startedAt":"0001-01-01T00:00:00Z"})");
  // Times are shown in UTC with trailing zeros of the fraction dropped: 10:00:00.500+02:00 becomes
  // 08:00:00.5Z. An error code alone is enough for the error object, with an empty message.
  storage::Run done{.RunID = "r2",
                    .Kind = contract::TurnKind::resume,
                    .State = storage::RunState::failed,
                    .Epoch = 4,
                    .ParentRunID = "r1",
                    .StartedAt = Time::parse_rfc3339("2025-01-01T10:00:00.500+02:00").value(),
                    .EndedAt = Time::parse_rfc3339("2025-01-01T08:00:01Z").value(),
                    .ErrorCode = "internal"};
  EXPECT_EQ(json::encode(toRunView(done)),
            R"({"runId":"r2","state":"failed","kind":"resume","epoch":4,"parentRunId":"r1",)"
            R"("startedAt":"2025-01-01T08:00:00.5Z","endedAt":"2025-01-01T08:00:01Z",)"
            R"("error":{"code":"internal","message":""}})");
  // Numbers outside both enums, as a bad stored value might give, must map to "unknown".
  storage::Run odd{
      .RunID = "r3", .Kind = static_cast<contract::TurnKind>(9), .State = static_cast<storage::RunState>(42)};
  const auto v = toRunView(odd);
  EXPECT_EQ(v["state"], "unknown");
  EXPECT_EQ(v["kind"], "unknown");
}

TEST(Views, ContextViews) {
  // No contexts gives no value at all, not an empty object.
  EXPECT_FALSE(toContextViews({}).has_value());
  // "main" leaves provider, model, both summary numbers and the time unset, and those keys vanish;
  // "sub" sets everything to show the full form.
  const auto v = toContextViews({{"main", {"main", "", "", 10, 100, 0, 0, Time()}},
                                 {"sub", {"sub", "p", "m", 1, 2, 3, 4, Time::from_unix(1, 0)}}});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::encode(*v),
            R"({"main":{"agent":"main","usedTokens":10,"contextWindow":100},)"
            R"("sub":{"agent":"sub","provider":"p","model":"m","usedTokens":1,"contextWindow":2,)"
            R"("summarizeAt":3,"summarized":4,"updatedAt":"1970-01-01T00:00:01Z"}})");
}

TEST(Views, PendingViews) {
  EXPECT_FALSE(toPendingViews(std::nullopt).has_value());
  // An approval with no interrupts counts the same as no approval.
  EXPECT_FALSE(toPendingViews(storage::PendingApproval{}).has_value());
  contract::InterruptDetail d{"c1",   "execute", R"({"command":"ls"})", "Run?",
                              "main", "sub",     Time::from_unix(2, 0)};
  contract::InterruptDetail text_args;
  text_args.Arguments = "not json";
  // Arguments that parse as JSON are embedded as an object, others are passed on as a string. An
  // interrupt without details still gets an entry with its ID and reason, so it can be answered.
  const auto v =
      toPendingViews(storage::PendingApproval{{{"i1", d}, {"i2", std::nullopt}, {"i3", text_args}}});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::encode(*v),
            R"([{"interruptId":"i1","reason":"tool_call","message":"Run?","toolCallId":"c1",)"
            R"("toolName":"execute","arguments":{"command":"ls"},"requestedByAgent":"main",)"
            R"("subagentRunId":"sub","createdAt":"1970-01-01T00:00:02Z"},)"
            R"({"interruptId":"i2","reason":"tool_call"},)"
            R"({"interruptId":"i3","reason":"tool_call","arguments":"not json"}])");
}

TEST(Views, UsageView) {
  const contract::Usage zero{};
  const contract::Usage some{10, 5, 15, 2, 1};
  // Has 7 completion tokens but a prompt and total of zero; an agent with such usage is left out
  // of byAgent.
  const contract::Usage completion_only{0, 7, 0, 0, 0};
  // A zero overall usage gives no view, even though an agent has counts.
  EXPECT_FALSE(toUsageViewWithAgents(zero, {{"main", some}}).has_value());
  auto v = toUsageViewWithAgents(some, {{"main", some}, {"quiet", completion_only}});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::encode(*v),
            R"({"promptTokens":10,"completionTokens":5,"totalTokens":15,"reasoningTokens":2,)"
            R"("cachedTokens":1,"byAgent":{"main":{"promptTokens":10,"completionTokens":5,)"
            R"("totalTokens":15,"reasoningTokens":2,"cachedTokens":1}}})");
  // With the only agent left out, the byAgent key itself is missing, not an empty object.
  v = toUsageViewWithAgents(some, {{"quiet", completion_only}});
  EXPECT_FALSE(v->contains("byAgent"));
}

}  // namespace
}  // namespace tessarune::api
