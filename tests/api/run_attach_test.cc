// Clients of a live run: a second one that attaches mid-run, one that leaves, and one that stops
// reading; none of them changes what the run does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "run_server.h"

namespace tessarune::api::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A session in full authorization whose run waits inside a shell command until the test releases it.
struct HeldRun {
  HeldRun() {
    id = s.newSession();
    EXPECT_TRUE(s.session(id)->SetAuthorizationMode(std::string(contract::ModeFull)));
    s.callShell("call_wait", "while [ ! -e '" + gate() + "' ]; do sleep 0.05; done; echo released");
    s.answer("finished");
  }
  std::string gate() const { return s.tree.dir / "go"; }
  void release() const { s.tree.dir.write("go", ""); }
  json::Ordered body() const { return {{"threadId", id}, {"runId", "live-1"}, {"query", "wait for it"}}; }
  json::Ordered attach() const { return {{"threadId", id}, {"runId", "live-1"}}; }
  // Every message of the run is in the transcript and its row is closed.
  bool archived() {
    const auto runs = s.runs(id);
    return s.session(id)->Len() == 4 && runs.size() == 1 && runs[0].State == storage::RunState::completed;
  }

  RunServer s;
  std::string id;
};

std::vector<json::Ordered> untimedEvents(const EventClient& c) {
  std::vector<json::Ordered> out;
  for (auto e : c.events()) out.push_back(untimed(std::move(e)));
  return out;
}

TEST(Attach, ASecondClientGetsTheReplayThenEveryLiveEvent) {
  HeldRun h;
  auto first = h.s.post(h.body());
  ASSERT_TRUE(first->waitFor("TOOL_CALL_END"));  // the command now waits for the gate
  auto second = h.s.post(h.attach());
  ASSERT_TRUE(second->waitFor("TOOL_CALL_END"));
  EXPECT_EQ(second->status(), 200);
  // A new message meanwhile is refused before any stream opens.
  const JsonAnswer busy = call(*h.s.server, "POST", "/v2/run",
                               json::encode(json::Ordered{{"threadId", h.id}, {"query", "and now?"}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body.value("code", ""), "session_busy");
  EXPECT_EQ(busy.body.value("retryable", false), true);
  h.release();
  first->readToEnd();
  second->readToEnd();

  const auto seen = untimedEvents(*first);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front()["type"], "RUN_STARTED");
  EXPECT_EQ(seen.back()["type"], "RUN_FINISHED");
  EXPECT_EQ(seen.back()["outcome"]["type"], "success");
  EXPECT_THAT(first->types(), Contains("TOOL_CALL_RESULT"));
  EXPECT_EQ(untimedEvents(*second), seen);
  EXPECT_TRUE(h.archived());
  // The tool-calling answer and the final one, as the messages view shows them afterwards.
  EXPECT_EQ(first->textMessageIDs().size(), 2u);
  EXPECT_EQ(first->textMessageIDs(), h.s.assistantViewIDs(h.id));

  const JsonAnswer late = call(*h.s.server, "POST", "/v2/run", json::encode(h.attach()));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body.value("code", ""), "run_not_live");
}

TEST(Attach, AClientThatLeavesMidRunLeavesTheRunToComplete) {
  HeldRun h;
  auto first = h.s.post(h.body());
  ASSERT_TRUE(first->waitFor("TOOL_CALL_END"));
  first->close();
  h.release();
  EXPECT_TRUE(fake::eventually([&] { return h.archived(); }));
  EXPECT_EQ(h.s.session(h.id)->Messages(false).back()->content, "finished");
  EXPECT_TRUE(fake::eventually([&] { return h.s.rt->LiveRun(h.id, "live-1") == nullptr; }));
}

TEST(Attach, AbortEndsTheRunningTurnAndItsStreamThenFindsTheSessionIdle) {
  HeldRun h;
  auto stream = h.s.post(h.body());
  ASSERT_TRUE(stream->waitFor("TOOL_CALL_END"));
  const std::string target = "/v2/sessions/" + h.id + "/abort";
  const JsonAnswer stopped = call(*h.s.server, "POST", target);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, (json::Ordered{{"threadId", h.id}, {"aborted", true}, {"runId", "live-1"}}));
  stream->readToEnd();
  EXPECT_TRUE(stream->ended());
  // The command was stopped before it gave a result.
  EXPECT_THAT(stream->types(), Not(Contains("TOOL_CALL_RESULT")));
  EXPECT_FALSE(h.s.rt->LiveRun(h.id, "live-1"));
  const auto runs = h.s.runs(h.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].State, storage::RunState::aborted);

  const JsonAnswer idle = call(*h.s.server, "POST", target);
  EXPECT_EQ(idle.body, (json::Ordered{{"threadId", h.id}, {"aborted", false}, {"reason", "idle"}}));
  // The session takes the next message; the model answers it with the reply still queued.
  auto next = h.s.runToEnd({{"threadId", h.id}, {"query", "again"}});
  ASSERT_FALSE(next->events().empty());
  EXPECT_EQ(next->events().back()["outcome"]["type"], "success");
}

TEST(Attach, AClientThatStopsReadingIsDroppedWhileTheRunGoesOn) {
  RunServer s("model: acme/chat");
  const std::string id = s.newSession();
  // Far more than the socket buffers and the subscriber's queue hold together.
  const std::string piece(4096, 'x');
  std::vector<nlohmann::json> chunks(4000, fake::content_chunk(piece));
  chunks.push_back(fake::finish_chunk("stop"));
  s.tree.llm.push(fake::stream_reply(chunks));

  auto stalled = s.post({{"threadId", id}, {"runId", "flood"}, {"query", "talk"}}, 4096);
  // The run completes and is archived while the client reads nothing.
  ASSERT_TRUE(fake::eventually(
      [&] {
        const auto runs = s.runs(id);
        return s.session(id)->Len() == 2 && runs.size() == 1 && runs[0].State == storage::RunState::completed;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(s.session(id)->Messages(false).back()->content.size(), piece.size() * 4000);
  stalled->readToEnd();
  EXPECT_THAT(stalled->types(), Contains("RUN_STARTED"));
  EXPECT_THAT(stalled->types(), Not(Contains("RUN_FINISHED")));
}

}  // namespace
}  // namespace tessarune::api::testing
