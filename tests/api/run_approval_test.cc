// Approval over HTTP with the real shell tool: a run that stops for the user's decision, the session
// event stream announcing it, and the resume that approves or denies it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "run_server.h"

namespace tessarune::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one entry of the "resume" array. The reason is sent even when it is empty.
json::Ordered decision(const std::string& interrupt, bool approved, const std::string& reason) {
  return json::Ordered{{"interruptId", interrupt}, {"payload", {{"approved", approved}, {"reason", reason}}}};
}

// A session whose first run stopped for approval of a shell command that writes a file.
struct Pending {
  // The session stream is opened and its first payload awaited before the run starts. Otherwise
  // the run could announce itself before anyone was listening, and the event counts in the tests
  // would not hold.
  Pending() {
    id = s.newSession();
    watch = s.sessionEvents(id);
    EXPECT_TRUE(watch->waitForPayloads(1));
    // The command's one effect is the file it writes, so whether that file exists tells whether
    // the command ran.
    s.callShell("call_sh", "echo approved > '" + target() + "'");
    first = s.runToEnd({{"threadId", id}, {"runId", "ask-1"}, {"query", "write the file"}});
    const auto events = first->events();
    EXPECT_FALSE(events.empty());
    // Fatal gtest assertions cannot be used in a constructor, so it returns by hand. The interrupt
    // then stays empty, and the tests check for that before they go on.
    if (events.empty()) return;
    const json::Ordered& outcome = events.back()["outcome"];
    EXPECT_EQ(outcome.value("type", ""), "interrupt");
    if (outcome.contains("interrupts") && !outcome["interrupts"].empty())
      interrupt = outcome["interrupts"][0].value("id", "");
  }
  std::string target() const { return s.tree.dir / "out.txt"; }

  // Declared first and so destroyed last: both event clients are gone before the server they are
  // connected to.
  RunServer s;
  std::string id;
  std::unique_ptr<EventClient> watch;
  std::unique_ptr<EventClient> first;
  std::string interrupt;
};

TEST(Approval, ARunStopsForTheShellCommandAndTheSessionStreamAnnouncesIt) {
  Pending p;
  ASSERT_FALSE(p.interrupt.empty());
  EXPECT_EQ(p.first->types().front(), "RUN_STARTED");
  // Stopping for approval ends the run's stream normally. The difference lies in the outcome of
  // this last event, whose type is "interrupt".
  EXPECT_EQ(p.first->types().back(), "RUN_FINISHED");
  EXPECT_FALSE(fs::exists(p.target()));

  // The session stream opened with the empty keep-alive event, then got the approval.
  ASSERT_TRUE(p.watch->waitFor("approval_pending"));
  EXPECT_EQ(p.watch->payloads().at(0), "");
  const json::Ordered pending = p.watch->events().back();
  EXPECT_EQ(pending["value"]["interrupt_id"], p.interrupt);
  EXPECT_EQ(pending["value"]["tool_name"], "execute");
  EXPECT_EQ(pending["value"]["run_id"], "ask-1");
  // The same approval must show in the session's answer and in the store, with the same interrupt
  // id as in the stream. A client that connects late can thus still find the id it needs for
  // resuming.
  const JsonAnswer listed = call(*p.s.server, "GET", "/v2/sessions/" + p.id);
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_EQ(listed.body["pendingApprovals"].size(), 1u);
  EXPECT_EQ(listed.body["pendingApprovals"][0]["interruptId"], p.interrupt);
  EXPECT_EQ(listed.body["pendingApprovals"][0]["toolName"], "execute");
  const auto stored = p.s.session(p.id)->PendingApproval().value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Interrupts.at(0).InterruptID, p.interrupt);
  // The run's row stays in the waiting state, although its HTTP answer has already ended.
  EXPECT_EQ(p.s.runs(p.id).at(0).State, storage::RunState::waiting_approval);
  // A new message cannot pass the waiting approval.
  const JsonAnswer busy = call(*p.s.server, "POST", "/v2/run",
                               json::encode(json::Ordered{{"threadId", p.id}, {"query", "skip it"}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body.value("code", ""), "session_busy");
}

TEST(Approval, DecisionsThatNameNoPendingInterruptAreRefused) {
  Pending p;
  ASSERT_FALSE(p.interrupt.empty());
  const std::vector<std::pair<std::string, json::Ordered>> cases = {
      {"an unknown id", json::Ordered::array({decision("nope", true, "")})},
      {"an empty id", json::Ordered::array({decision("", true, "")})},
      {"one good and one unknown",
       json::Ordered::array({decision(p.interrupt, true, ""), decision("x", true, "")})},
      {"a prefix of the id", json::Ordered::array({decision(p.interrupt.substr(0, 3), true, "")})},
  };
  // Ids must match in full, so a prefix is refused. In the row with one good id and one unknown,
  // the good decision must not take effect either: the request is accepted or refused as a whole.
  for (const auto& [name, resume] : cases) {
    SCOPED_TRACE(name);
    const JsonAnswer a = call(*p.s.server, "POST", "/v2/run",
                              json::encode(json::Ordered{{"threadId", p.id}, {"resume", resume}}));
    EXPECT_EQ(a.status, 409) << a.text;
    EXPECT_EQ(a.body.value("code", ""), "interrupt_mismatch");
  }
  // The approval still waits, untouched.
  EXPECT_TRUE(p.s.session(p.id)->PendingApproval().value());
  // The refused requests left no run behind: the one row is the run that asked.
  EXPECT_EQ(p.s.runs(p.id).size(), 1u);
  // Resuming under the interrupted run's own id would overwrite its row.
  const JsonAnswer reused =
      call(*p.s.server, "POST", "/v2/run",
           json::encode(json::Ordered{{"threadId", p.id},
                                      {"runId", "ask-1"},
                                      {"resume", json::Ordered::array({decision(p.interrupt, true, "")})}}));
  // The decision itself is valid here, since the approval still waits, so the reused run id is
  // what gets the request refused.
  EXPECT_EQ(failure(reused), "invalid_body: runId is already used in this session");
}

TEST(Approval, AResumeRunsOrSkipsTheCommandAndTheSessionStreamSeesIt) {
  struct Case {
    std::string name;
    bool approved;
    std::string reason;
    bool ran;
    std::string tool_says;  // a part of the tool message
  };
  const std::vector<Case> cases = {
      {"approved", true, "", true, ""},
      {"denied with a reason", false, "not today", false, "not today"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a fresh server and session, because a decision uses up the approval.
    Pending p;
    ASSERT_FALSE(p.interrupt.empty());
    ASSERT_TRUE(p.watch->waitFor("approval_pending"));
    // The closing reply is set before the resume, since the run goes on to it once the command has
    // been run or denied.
    p.s.answer("all done");

    auto resumed =
        p.s.runToEnd({{"threadId", p.id},
                      {"runId", "ask-2"},
                      {"resume", json::Ordered::array({decision(p.interrupt, k.approved, k.reason)})}});
    ASSERT_EQ(resumed->status(), 200);
    EXPECT_EQ(resumed->types().front(), "RUN_STARTED");
    const json::Ordered last = resumed->events().back();
    EXPECT_EQ(last["type"], "RUN_FINISHED");
    // A denial is no failure: both cases end with the outcome "success".
    EXPECT_EQ(last["outcome"]["type"], "success");
    EXPECT_EQ(fs::exists(p.target()), k.ran);
    if (k.ran) {
      // The newline comes from echo.
      EXPECT_EQ(fs::read_file(p.target()).value(), "approved\n");
    }

    // The first run's start, its approval, then the resume's decision and start.
    ASSERT_TRUE(p.watch->waitForEvents(4));
    // The order is part of the check: the decision is announced before the resumed run reports its
    // start.
    EXPECT_THAT(p.watch->types(),
                ElementsAre("run_started", "approval_pending", "approval_resolved", "run_started"));
    const auto announced = p.watch->events();
    EXPECT_EQ(announced[0]["value"]["run_id"], "ask-1");
    EXPECT_EQ(announced[0]["value"]["kind"], "query");
    EXPECT_EQ(announced[2]["value"]["interrupt_id"], p.interrupt);
    EXPECT_EQ(announced[2]["value"]["approved"], k.approved);
    EXPECT_EQ(announced[2]["value"]["reason"], k.reason);
    EXPECT_EQ(announced[3]["value"]["run_id"], "ask-2");
    EXPECT_EQ(announced[3]["value"]["kind"], "resume");

    const auto messages = p.s.session(p.id)->Messages(false);
    // Two messages come from before the decision; the resume adds the tool message and the final
    // reply.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]->role, "tool");
    // A denial writes a tool message too, and it carries the user's reason. The approved case
    // looks for an empty string, which matches any content, so its proof is the file.
    EXPECT_THAT(messages[2]->content, HasSubstr(k.tool_says));
    EXPECT_EQ(messages[3]->content, "all done");
    EXPECT_FALSE(p.s.session(p.id)->PendingApproval().value());
    const auto runs = p.s.runs(p.id);
    // The resume gets a row of its own under "ask-2" instead of continuing the row of "ask-1".
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].RunID, "ask-2");
    EXPECT_EQ(runs[1].State, storage::RunState::completed);
  }
}

TEST(SessionEvents, AClientThatLeavesReleasesTheSessionsBus) {
  RunServer s;
  const std::string id = s.newSession();
  auto watch = s.sessionEvents(id);
  // The first payload shows that the stream is open, so the watcher can be counted without a race.
  ASSERT_TRUE(watch->waitForPayloads(1));
  EXPECT_EQ(watch->status(), 200);
  EXPECT_EQ(s.rt->AnnounceWatchers(id), 1u);
  // The server does not learn of the closed connection at once, so the count below is polled
  // instead of read a single time.
  watch->close();
  // The next keep-alive fails, and the watcher ends the stream.
  EXPECT_TRUE(fake::eventually([&] { return s.rt->AnnounceWatchers(id) == 0; }));
}

TEST(SessionEvents, AnUnknownSessionIsAnErrorBody) {
  RunServer s;
  const JsonAnswer a = call(*s.server, "GET", "/v2/sessions/nosuch/events");
  // The session is checked before any stream begins, so the client gets a plain status and a JSON
  // body instead of an event stream.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body.value("code", ""), "thread_not_found");
}

}  // namespace
}  // namespace tessarune::api::testing
