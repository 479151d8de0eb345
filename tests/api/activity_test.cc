// The session activity routes over real HTTP and the real runtime: the messages view with usage
// and context fill, abort, compaction through the runtime's slot hold, run rows and the operation
// log's filters.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/messages_view.h"
#include "session_server.h"
#include "support/eventually.h"

namespace tessarune::api {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using tessarune::testing::FakeTurn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::failure;
using testing::JsonAnswer;
using testing::SessionServer;

// Gives known context figures for main only, so the view can be checked against fixed numbers
// while helper remains an agent this source knows nothing about.
class FixedContexts final : public ContextSource {
 public:
  std::map<std::string, contract::AgentContext> Contexts() override {
    return {{"main", {.Window = 64000, .SummarizeAt = 48000, .Provider = "acme", .Model = "chat"}}};
  }
};

// Builds a stored reply as a finished model turn would leave it, with agent stamp and usage. The
// response meta is set even when usage is all zeros, so a test that needs a message without any
// must reset it or call NewAssistant directly.
fw::MessagePtr answer(std::string text, std::string agent, fw::TokenUsage usage) {
  auto m = message::NewAssistant(std::move(text), {});
  message::StampAgent(m, std::move(agent));
  m->response_meta = fw::ResponseMeta{.usage = usage};
  return m;
}

// The total is taken as given and not added up from the parts, which lets a test store figures
// that disagree, such as tokens(0, 7, 0).
fw::TokenUsage tokens(int64_t prompt, int64_t completion, int64_t total, int64_t reasoning = 0,
                      int64_t cached = 0) {
  return {.prompt_tokens = prompt,
          .prompt_token_details = {.cached_tokens = cached},
          .completion_tokens = completion,
          .total_tokens = total,
          .completion_token_details = {.reasoning_tokens = reasoning}};
}

// The usage view without the context entries' update times, which each answer takes anew.
json::Json withoutUpdateTimes(const json::Ordered& usage) {
  // Dumping and parsing gives a separate Json value, so the erasing below does not touch the
  // answer under test.
  json::Json out = json::Json::parse(usage.dump());
  if (out.contains("context")) {
    // The entry is a reference into the copy, so erasing through it changes what is returned.
    for (auto& [agent, entry] : out["context"].items()) entry.erase("updatedAt");
  }
  return out;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
// calling test goes on, with the transcript cut short at the message that failed.
void append(SessionServer& s, const std::string& id, const std::vector<fw::MessagePtr>& messages) {
  for (const auto& m : messages) ASSERT_TRUE(s.fx.session(id)->Append(m));
}

// One transcript is read three times: unfiltered, for one agent, and for an agent nobody has heard
// of. The filter may narrow the messages, but usage must remain that of the whole session.
TEST(Activity, MessagesCoverTheWholeTranscriptWhateverTheFilter) {
  SessionServer s({}, [](Server& api) { api.SetContextSource(std::make_shared<FixedContexts>()); });
  const std::string id = s.create();
  auto summary = answer("the summary", "main", {});
  // answer() always attaches usage, so it is taken off again to make the summary a message that
  // carries none.
  summary->response_meta.reset();
  message::StampCompaction(summary, {.Superseded = 3, .SavedTokens = 10, .At = Time::now()});
  // Places count from 0 and include messages that are not shown. The empty reply at 3 drops out of
  // the view, yet the summary keeps place 4 and the last message place 5, and the ids are derived
  // from those places.
  const std::vector<fw::MessagePtr> transcript = {
      message::NewUser("hi"),
      answer("hello", "main", tokens(100, 20, 120, 5, 10)),
      answer("looked it up", "helper", tokens(40, 10, 50)),
      answer("", "main", {}),  // nothing to show
      summary,
      answer("anonymous", "", tokens(1, 0, 1)),
  };
  append(s, id, transcript);

  const JsonAnswer all = s.call("GET", "/v2/sessions/" + id + "/messages");
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body["threadId"], id);
  EXPECT_EQ(all.body["state"], "idle");
  // With nothing pending and no filter given, these members are absent rather than empty.
  EXPECT_FALSE(all.body.contains("pendingApprovals"));
  EXPECT_FALSE(all.body.contains("agent"));
  std::vector<std::string> ids;
  for (const auto& m : all.body["messages"]) ids.push_back(m["id"]);
  EXPECT_THAT(ids, ElementsAre(messageIDOf(transcript[0], 0), messageIDOf(transcript[1], 1),
                               messageIDOf(transcript[2], 2), messageIDOf(transcript[4], 4),
                               messageIDOf(transcript[5], 5)));

  const json::Json usage = json::Json::parse(all.body["usage"].dump());
  // The sums take in every stored usage, the unnamed agent's too: 100 + 40 + 1 = 141 prompt, 20 +
  // 10 + 0 = 30 completion and 120 + 50 + 1 = 171 total.
  EXPECT_EQ(usage["promptTokens"], 141);
  EXPECT_EQ(usage["completionTokens"], 30);
  EXPECT_EQ(usage["totalTokens"], 171);
  EXPECT_EQ(usage["reasoningTokens"], 5);
  EXPECT_EQ(usage["cachedTokens"], 10);
  // The whole object is compared, so this also shows that the message without an agent gets no
  // entry here although it counts in the sums above.
  EXPECT_EQ(usage["byAgent"], json::Json::parse(R"({
      "main":{"promptTokens":100,"completionTokens":20,"totalTokens":120,"reasoningTokens":5,"cachedTokens":10},
      "helper":{"promptTokens":40,"completionTokens":10,"totalTokens":50,"reasoningTokens":0,"cachedTokens":0}})"));
  const json::Json& main = usage["context"]["main"];
  // The later empty reply from main carries zero usage and must not pull the fill down from 120.
  EXPECT_EQ(main["usedTokens"], 120);
  EXPECT_EQ(main["contextWindow"], 64000);
  EXPECT_EQ(main["summarizeAt"], 48000);
  EXPECT_EQ(main["summarized"], 1) << "one compaction marker stamped main";
  EXPECT_EQ(main["provider"], "acme");
  const json::Json& helper = usage["context"]["helper"];
  EXPECT_EQ(helper["usedTokens"], 50);
  // An agent that was never compacted has no such member, not a 0.
  EXPECT_FALSE(helper.contains("summarized"));

  // The encoded spaces around the name are trimmed, and the answer names the trimmed agent.
  const JsonAnswer filtered = s.call("GET", "/v2/sessions/" + id + "/messages?agent=%20helper%20");
  EXPECT_EQ(filtered.body["agent"], "helper");
  ASSERT_EQ(filtered.body["messages"].size(), 1u);
  EXPECT_EQ(filtered.body["messages"][0]["id"], messageIDOf(transcript[2], 2))
      << "its place in the whole transcript";
  // Two answers differ in when their context entries were made, so those times are removed from
  // both sides first.
  EXPECT_EQ(withoutUpdateTimes(filtered.body["usage"]), withoutUpdateTimes(all.body["usage"]));

  // An unknown agent is no error. It gives an empty array, not a missing member, beside the full
  // usage.
  const JsonAnswer nobody = s.call("GET", "/v2/sessions/" + id + "/messages?agent=nobody");
  EXPECT_EQ(nobody.body["messages"], json::Ordered::array());
  EXPECT_EQ(withoutUpdateTimes(nobody.body["usage"]), withoutUpdateTimes(all.body["usage"]));
}

// Separates two cases that look alike: no message carries usage, so the member is missing, and a
// message carries usage that does not count, so the member is there with zeros.
TEST(Activity, UsageIsLeftOutOrZeroByWhatTheTranscriptCarries) {
  SessionServer s({}, [](Server& api) { api.SetContextSource(std::make_shared<FixedContexts>()); });
  const std::string plain = s.create();
  // Uses NewAssistant directly because answer() would attach usage, even if only zeros.
  append(s, plain, {message::NewUser("hi"), message::NewAssistant("hello", {})});
  const JsonAnswer none = s.call("GET", "/v2/sessions/" + plain + "/messages");
  EXPECT_FALSE(none.body.contains("usage")) << none.text;
  EXPECT_EQ(none.body["messages"].size(), 2u);

  // Completion tokens alone fill the context but count as no usage.
  const std::string filling = s.create();
  append(s, filling, {answer("partial", "main", tokens(0, 7, 0))});
  const JsonAnswer zero = s.call("GET", "/v2/sessions/" + filling + "/messages");
  ASSERT_TRUE(zero.body.contains("usage")) << zero.text;
  const json::Json usage = json::Json::parse(zero.body["usage"].dump());
  // All five sums are 0 although 7 completion tokens were stored.
  for (const char* key :
       {"promptTokens", "completionTokens", "totalTokens", "reasoningTokens", "cachedTokens"})
    EXPECT_EQ(usage[key], 0) << key;
  // The message is stamped main, but its usage does not count, so no breakdown by agent is sent.
  EXPECT_FALSE(usage.contains("byAgent"));
  // The stored total is 0, so the fill of 7 must come from the completion tokens.
  EXPECT_EQ(usage["context"]["main"]["usedTokens"], 7);
}

TEST(Activity, MessagesShowThePendingApprovalAndTheRunsMessages) {
  SessionServer s({.script = {run::testing::deployCall()}});
  const std::string id = s.create();
  // The scripted deploy call needs approval, so the run finishes by pausing and leaves its
  // interrupt pending in the session.
  s.fx.finish(s.fx.submit(id, "deploy please"));
  const JsonAnswer a = s.call("GET", "/v2/sessions/" + id + "/messages");
  EXPECT_EQ(a.body["state"], "waiting_approval");
  ASSERT_EQ(a.body["pendingApprovals"].size(), 1u);
  EXPECT_EQ(a.body["pendingApprovals"][0]["interruptId"], s.fx.pendingID(id));
  // ASSERT guards the indexing below. Only a lower bound is given, since just the first message
  // matters here.
  ASSERT_GE(a.body["messages"].size(), 2u);
  EXPECT_EQ(a.body["messages"][0]["role"], "user");
  EXPECT_EQ(a.body["messages"][0]["content"], "deploy please");
  // Messages(false) gives the full transcript, where Messages(true) starts at the last summary.
  const auto stored = s.fx.session(id)->Messages(false);
  EXPECT_EQ(a.body["messages"][0]["id"], message::MessageID(stored[0])) << "the id stored with the message";
}

// Walks one session through idle, running and waiting for approval. Only a running session answers
// aborted true.
TEST(Activity, AbortAnswersWhetherARunWasStopped) {
  // Turns are taken from the script in order, so the hanging reply belongs to the first run and
  // the deploy call to the second.
  SessionServer s({.script = {FakeTurn{.hang = true}, run::testing::deployCall()}});
  const std::string id = s.create();
  const std::string target = "/v2/sessions/" + id + "/abort";

  // Aborting an idle session is a normal answer with a reason, not a failure.
  EXPECT_EQ(s.call("POST", target).body,
            (json::Ordered{{"threadId", id}, {"aborted", false}, {"reason", "idle"}}));

  auto live = s.fx.submit(id);
  ASSERT_TRUE(live->Wait(0s));
  // The hanging reply must be taken before the abort, or the next turn would take it.
  ASSERT_TRUE(tessarune::testing::eventually([&] { return s.fx.agents->model->calls().size() == 1; }));
  const JsonAnswer stopped = s.call("POST", target);
  // The whole body is compared: a stopped run gives its runId and no reason, the reverse of the
  // idle answer.
  EXPECT_EQ(stopped.body, (json::Ordered{{"threadId", id}, {"aborted", true}, {"runId", live->RunID}}));
  // The run must have let go of the session before its row and the session state are read, or they
  // could still show it running.
  live->WaitReleased();
  EXPECT_EQ(s.fx.runs(id).back().State, storage::RunState::aborted);
  EXPECT_EQ(s.call("GET", "/v2/sessions/" + id).body["state"], "idle");

  // Waiting for approval is not running: the answer is idle, and the approval is gone.
  s.fx.finish(s.fx.submit(id, "deploy"));
  // Makes sure there is an approval to lose. Without this the last check would pass even if
  // nothing had ever been pending.
  ASSERT_FALSE(s.fx.pendingID(id).empty());
  const JsonAnswer waiting = s.call("POST", target);
  EXPECT_EQ(waiting.body["aborted"], false);
  EXPECT_EQ(waiting.body["reason"], "idle");
  EXPECT_TRUE(s.fx.pendingID(id).empty());
}

// Gives one summary once its gate lets it, or the error it is given.
class HeldSummarizer final : public run::Summarizer {
 public:
  // Ignores the messages it is handed. The error is looked at only after the gate, so a held call
  // can still be made to fail before it is let through.
  Result<fw::MessagePtr> Summarize(const Context& ctx, std::vector<fw::MessagePtr>) override {
    gate.pass(ctx, true);
    if (err) return fail(*err);
    return message::NewAssistant("the summary", {});
  }
  // Open until a test closes it: the refusal test gets through without touching it.
  run::testing::ToolGate gate;
  std::optional<Error> err;
};

// Hands every agent the same summarizer and notes who was asked for, so a test can hold or fail
// the summary through the public members.
class HeldCompactor final : public CompactorSource {
 public:
  Result<std::shared_ptr<run::Summarizer>> Summarizer(const Context&, std::string_view agent) override {
    agents.emplace_back(agent);
    return summarizer;
  }
  std::shared_ptr<HeldSummarizer> summarizer = std::make_shared<HeldSummarizer>();
  // Filled while requests are being served and without a lock, so read it only after those
  // requests have been answered.
  std::vector<std::string> agents;
};

// Four messages and a context of 5000 tokens: worth compacting.
void fillConversation(SessionServer& s, const std::string& id) {
  // Only the totals are set. These four messages are the ones the compaction answer later counts
  // as superseded.
  append(s, id,
         {message::NewUser("a"), answer("b", "main", tokens(0, 0, 5000)), message::NewUser("c"),
          answer("d", "main", tokens(0, 0, 5000))});
}

// Stops a compaction halfway through its summary, tries to get a run and a second compaction in,
// then lets the first finish and checks that nothing slipped in between.
TEST(Activity, CompactionHoldsTheSessionSoNoRunLandsBeforeTheSummary) {
  auto compactor = std::make_shared<HeldCompactor>();
  SessionServer s({.script = {FakeTurn::text("after")}},
                  [&](Server& api) { api.SetCompactorSource(compactor); });
  const std::string id = s.create();
  fillConversation(s, id);
  // Must come before the request. With the gate open the summary could be written before the
  // competing calls are made.
  compactor->summarizer->gate.close();

  JsonAnswer compacted;
  // The call blocks until the summary is done, so it needs a thread of its own. Its answer is
  // written there and may be read only after the join.
  std::thread request([&] { compacted = s.call("POST", "/v2/sessions/" + id + "/compact"); });
  // Once the summarizer has been reached the session is already held, so the refusals below do not
  // depend on timing.
  compactor->summarizer->gate.await_arrivals(1);

  // Goes straight to the runtime, which shows that the hold lives there and not merely in the HTTP
  // route.
  auto refused = s.fx.rt->Submit(Context(), id, "", "meanwhile", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), run::ErrSessionBusy)) << refused.error().message();
  const JsonAnswer second = s.call("POST", "/v2/sessions/" + id + "/compact");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(failure(second), "session_busy: a run is in progress; stop it before compacting");

  // The gate has to open before the join, which would otherwise wait for a request that cannot
  // end.
  compactor->summarizer->gate.open();
  request.join();
  ASSERT_EQ(compacted.status, 200) << compacted.text;
  EXPECT_EQ(compacted.body["threadId"], id);
  EXPECT_EQ(compacted.body["superseded"], 4);
  EXPECT_GT(compacted.body["savedTokens"].get<int64_t>(), 0);
  EXPECT_GT(compacted.body["usedTokens"].get<int64_t>(), 0);
  // A missing time is read as an empty string, which does not parse, so the check fails instead of
  // throwing.
  EXPECT_TRUE(Time::parse_rfc3339(compacted.body.value("at", "")).has_value());
  // Two entries, because the refused compaction also asked for its summarizer. The lookup happens
  // before the session is found to be busy.
  EXPECT_EQ(compactor->agents, (std::vector<std::string>{"main", "main"}));

  const auto messages = s.fx.session(id)->Messages(false);
  // The four original messages plus the summary. Compaction adds to the transcript and does not
  // remove what it supersedes.
  ASSERT_EQ(messages.size(), 5u) << "the refused run stored nothing";
  EXPECT_EQ(messages.back()->content, "the summary");
  EXPECT_TRUE(message::IsCompaction(messages.back()));
  // Compaction takes the runtime's slot but leaves no run row behind.
  EXPECT_TRUE(s.fx.runs(id).empty());

  s.fx.run(id, "after the summary");  // the hold is gone
  // The shortened view now begins at the summary, so the four messages before it are no longer
  // part of it.
  EXPECT_EQ(s.fx.session(id)->Messages(true).front()->content, "the summary");
}

// Uses a fresh session for each reason to refuse, so that no case inherits state from the one
// before. The script gives the hanging turn to the first and the deploy call to the second.
TEST(Activity, CompactionRefusals) {
  auto compactor = std::make_shared<HeldCompactor>();
  SessionServer s({.script = {FakeTurn{.hang = true}, run::testing::deployCall()}},
                  [&](Server& api) { api.SetCompactorSource(compactor); });
  const std::string busy = "session_busy: a run is in progress; stop it before compacting";

  const std::string running = s.create();
  fillConversation(s, running);
  auto live = s.fx.submit(running);
  ASSERT_TRUE(live->Wait(0s));
  // The hanging reply must be taken before the abort, or the next session's turn would take it.
  ASSERT_TRUE(tessarune::testing::eventually([&] { return s.fx.agents->model->calls().size() == 1; }));
  const JsonAnswer whileRunning = s.call("POST", "/v2/sessions/" + running + "/compact");
  EXPECT_EQ(whileRunning.status, 409);
  EXPECT_EQ(failure(whileRunning), busy);
  // Repeating the request does not help while the run goes on; it has to be stopped first.
  EXPECT_EQ(whileRunning.body["retryable"], false);
  s.fx.rt->Abort(Context(), running);

  const std::string waiting = s.create();
  s.fx.finish(s.fx.submit(waiting, "deploy"));
  // A session waiting for approval counts as busy here, although the abort route calls the same
  // state idle. Compacting must not pull the transcript from under a paused run.
  EXPECT_EQ(failure(s.call("POST", "/v2/sessions/" + waiting + "/compact")), busy);

  const std::string empty = s.create();
  const JsonAnswer tooShort = s.call("POST", "/v2/sessions/" + empty + "/compact");
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(failure(tooShort), "invalid_body: there is nothing worth compacting yet: only 0 messages");

  const std::string failing = s.create();
  fillConversation(s, failing);
  // Set only now, since the summarizer is shared by all sessions of this test.
  compactor->summarizer->err = Error("the model is down");
  const JsonAnswer broken = s.call("POST", "/v2/sessions/" + failing + "/compact");
  EXPECT_EQ(broken.status, 500);
  // The client sees a general message. The summarizer's own error text is not passed on.
  EXPECT_EQ(failure(broken), "internal: internal error");
  EXPECT_EQ(s.fx.session(failing)->Len(), 4) << "nothing was written";
}

TEST(Activity, CompactionWithoutACompactorIsAnInternalFailure) {
  SessionServer s;
  const std::string id = s.create();
  // The conversation is long enough to compact, so the failure cannot be the refusal for too few
  // messages.
  fillConversation(s, id);
  const JsonAnswer a = s.call("POST", "/v2/sessions/" + id + "/compact");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(failure(a), "internal: internal error");
  // Exactly one record, so the failure is logged and not logged twice.
  EXPECT_EQ(s.server->logs->with_message("[api] request failed").size(), 1u);
}

TEST(Activity, RunRowsAndOneRun) {
  SessionServer s({.script = {FakeTurn::text("done"), FakeTurn{.hang = true}}});
  const std::string id = s.create();
  const std::string base = "/v2/sessions/" + id + "/runs";
  // Compares the raw text, which shows an empty array and no activeRunId at all.
  EXPECT_EQ(s.call("GET", base).text, R"({"items":[]})");

  // The first run is finished before the second starts, which gives one completed row and one live
  // row in a known order, oldest first.
  auto first = s.fx.submit(id);
  s.fx.finish(first);
  auto live = s.fx.submit(id, "again");
  ASSERT_TRUE(live->Wait(0s));
  const JsonAnswer runs = s.call("GET", base);
  ASSERT_EQ(runs.status, 200) << runs.text;
  ASSERT_EQ(runs.body["items"].size(), 2u);
  EXPECT_EQ(runs.body["items"][0]["runId"], first->RunID);
  EXPECT_EQ(runs.body["items"][0]["state"], "completed");
  EXPECT_TRUE(runs.body["items"][0].contains("endedAt"));
  EXPECT_EQ(runs.body["items"][1]["runId"], live->RunID);
  EXPECT_EQ(runs.body["activeRunId"], live->RunID);

  const JsonAnswer one = s.call("GET", base + "/" + first->RunID);
  EXPECT_EQ(one.status, 200);
  // A single run is sent in the same form as its row in the list. The first run has ended, so its
  // row cannot change between the two requests.
  EXPECT_EQ(one.body, runs.body["items"][0]);
  // An unknown run shares the error code of an unknown thread; only the message tells them apart.
  EXPECT_EQ(failure(s.call("GET", base + "/run-nope")), "thread_not_found: run not found");
  EXPECT_EQ(s.call("GET", base + "/run-nope").status, 404);
  // The encoded space is trimmed to nothing, so this counts as a missing id and not as an unknown
  // run.
  EXPECT_EQ(failure(s.call("GET", base + "/%20")), "invalid_body: runId is required");

  s.fx.rt->Abort(Context(), id);
  live->WaitReleased();
  // When nothing is running the member is left out, not sent empty.
  EXPECT_FALSE(s.call("GET", base).body.contains("activeRunId"));
}

TEST(Activity, OperationsFilterByAfterAndLimit) {
  SessionServer s;
  const std::string id = s.create();  // seq 1: session.created
  auto log = s.fx.session(id)->Operations();
  // Each title equals the sequence number its row will get, so a row can later be matched to its
  // place.
  for (int i = 2; i <= 7; ++i) {
    ASSERT_TRUE(
        log->Append(Context(), {.Kind = "session.renamed", .Actor = "user", .Title = std::to_string(i)}));
  }
  // Becomes sequence number 8. Approved false and Size 0 are both set on purpose, to show that the
  // row keeps the one and drops the other.
  ASSERT_TRUE(log->Append(Context(), {.Kind = "approval.resolved",
                                      .Actor = "user",
                                      .RunID = "run-1",
                                      .InterruptID = "int-1",
                                      .ToolName = "deploy",
                                      .Approved = false,
                                      .Size = 0}));
  // A case that succeeds fills total and seqs, one that is refused fills only the failure text.
  struct Case {
    std::string query;
    int status;
    int64_t total = 0;
    std::vector<uint64_t> seqs;
    std::string fail;
  };
  // after drops rows up to and including its number, total counts what is left, and limit then
  // keeps the newest of those. With after=5&limit=2 rows 6, 7 and 8 remain, total is 3 and 7 and 8
  // are sent. A limit of 0 or an empty one means no limit. The largest 64-bit number is accepted
  // and one more is refused, as is a plus sign, written %2B.
  const std::vector<Case> cases = {
      {"", 200, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"?limit=0", 200, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"?limit=3", 200, 8, {6, 7, 8}},
      {"?limit=100", 200, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"?after=5", 200, 3, {6, 7, 8}},
      {"?after=5&limit=2", 200, 3, {7, 8}},
      {"?after=%205%20&limit=", 200, 3, {6, 7, 8}},
      {"?after=8", 200, 0, {}},
      {"?after=18446744073709551615", 200, 0, {}},
      {"?after=abc", 400, 0, {}, "invalid_body: after must be a sequence number"},
      {"?after=-1", 400, 0, {}, "invalid_body: after must be a sequence number"},
      {"?after=%2B1", 400, 0, {}, "invalid_body: after must be a sequence number"},
      {"?after=18446744073709551616", 400, 0, {}, "invalid_body: after must be a sequence number"},
      {"?limit=-1", 400, 0, {}, "invalid_body: limit must be a non-negative number"},
      {"?limit=two", 400, 0, {}, "invalid_body: limit must be a non-negative number"},
  };
  for (const Case& c : cases) {
    // Names the query in any failure, since the cases share the same checks.
    SCOPED_TRACE(c.query);
    const JsonAnswer a = s.call("GET", "/v2/sessions/" + id + "/operations" + c.query);
    ASSERT_EQ(a.status, c.status) << a.text;
    // A refused request has no items or total to read, so only its message is checked.
    if (c.status != 200) {
      EXPECT_EQ(failure(a), c.fail);
      continue;
    }
    EXPECT_EQ(a.body["threadId"], id);
    EXPECT_EQ(a.body["total"], c.total);
    std::vector<uint64_t> seqs;
    for (const auto& item : a.body["items"]) seqs.push_back(item["seq"]);
    EXPECT_THAT(seqs, ElementsAreArray(c.seqs));
  }

  // A limit of 1 leaves the newest row, the approval with sequence number 8.
  const JsonAnswer last = s.call("GET", "/v2/sessions/" + id + "/operations?limit=1");
  const json::Ordered& row = last.body["items"][0];
  EXPECT_EQ(row["kind"], "approval.resolved");
  EXPECT_EQ(row["approved"], false) << "present also when false";
  EXPECT_EQ(row["runId"], "run-1");
  EXPECT_EQ(row["interruptId"], "int-1");
  EXPECT_EQ(row["toolName"], "deploy");
  // A size of 0 and a title never set are left out, unlike approved, where false is an answer in
  // itself.
  EXPECT_FALSE(row.contains("size"));
  EXPECT_FALSE(row.contains("title"));
  EXPECT_TRUE(Time::parse_rfc3339(row.value("at", "")).has_value());
  // With all 8 rows sent, index 1 holds sequence number 2, whose title was set to "2".
  EXPECT_EQ(s.call("GET", "/v2/sessions/" + id + "/operations?limit=8").body["items"][1]["title"], "2");
}

}  // namespace
}  // namespace tessarune::api
