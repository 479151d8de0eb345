// How a turn ends, as its readers and its transcript see it: every stop ends the events with one
// "aborted" error, last, every block closed before it, and a row that says the same; a model failure
// ends with its own error only; each message is in the transcript as it completes, the reply before
// its tool runs, once, under the id its events used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using K = contract::RunEventKind;
using CodeAndText = std::pair<std::string, std::string>;

// Every started text, reasoning block and tool call of the events was ended before the last event,
// and the last event is the one run error of the turn; its text and code.
CodeAndText expectOneErrorLastWithEverythingClosed(const std::vector<contract::RunEvent>& events) {
  std::set<std::string> open;
  int errors = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const contract::RunEvent& e = events[i];
    switch (e.Kind) {
      case K::text_start:
      case K::reasoning_start:
        open.insert(e.MsgID);
        break;
      case K::text_end:
      case K::reasoning_end:
        open.erase(e.MsgID);
        break;
      case K::tool_call_start:
        open.insert(e.ToolID);
        break;
      case K::tool_call_end:
        open.erase(e.ToolID);
        break;
      case K::run_error:
        ++errors;
        EXPECT_EQ(i, events.size() - 1) << "an event followed the run's error";
        EXPECT_TRUE(open.empty()) << "a block was still open at the run's error";
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(errors, 1);
  if (events.empty() || events.back().Kind != K::run_error) return {};
  return {events.back().Code, events.back().Text};
}

struct Stop {
  const char* name;
  std::function<FakeTurn()> reply;
  // Until the turn is where the stop should find it.
  std::function<void(RuntimeFixture&, const std::shared_ptr<Turn>&)> until;
  std::function<void(RuntimeFixture&, const std::string& id)> stop;
};

void untilText(RuntimeFixture&, const std::shared_ptr<Turn>& t) {
  Channel<contract::RunEvent> events = t->Subscribe()->Events();
  while (auto ev = events.recv()) {
    if (ev->Kind == K::text_delta) return;
  }
}

void untilGrepRuns(RuntimeFixture& fx, const std::shared_ptr<Turn>&) {
  fx.agents->grep_gate.await_arrivals(1);
}

FakeTurn textThatHangs() {
  return FakeTurn{.chunks = FakeTurn::text("partial ").chunks, .hang = true};
}
FakeTurn grepCall() {
  return FakeTurn::calls({fake_call("g1", "grep", "{}")});
}

const Stop kStops[] = {
    {"an abort while text streams", textThatHangs, untilText,
     [](RuntimeFixture& fx, const std::string& id) { fx.rt->Abort(Context(), id); }},
    {"an abort while a tool runs", grepCall, untilGrepRuns,
     [](RuntimeFixture& fx, const std::string& id) { fx.rt->Abort(Context(), id); }},
    {"the server's stop while text streams", textThatHangs, untilText,
     [](RuntimeFixture& fx, const std::string&) { fx.rt->Shutdown(Context()); }},
    {"deleting the session while a tool runs", grepCall, untilGrepRuns,
     [](RuntimeFixture& fx, const std::string& id) {
       fx.files->SetTeardown(fx.rt);
       ASSERT_TRUE(fx.files->Delete(Context(), id));
       fx.files->SetTeardown(nullptr);
     }},
};

TEST(Endings, EveryStopEndsWithOneAbortedErrorLastAndTheRowAgrees) {
  for (const Stop& c : kStops) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fx({.script = {c.reply()}});
    fx.agents->grep_gate.close();
    const std::string id = fx.newSession();
    auto t = fx.submit(id);
    ASSERT_TRUE(t->Wait(0s));
    c.until(fx, t);
    c.stop(fx, id);
    const auto events = fx.finish(t);
    EXPECT_EQ(expectOneErrorLastWithEverythingClosed(events), CodeAndText("aborted", "stopped"));
    if (fs::exists(fx.dir / ("sessions/" + id))) {
      EXPECT_EQ(fx.runs(id).back().State, storage::RunState::aborted);
      EXPECT_EQ(fx.runs(id).back().ErrorCode, "aborted");
    }
  }
}

// A reply cut off by a timeout: its text block is closed, then the one error with its code.
TEST(Endings, AModelThatTimesOutEndsWithItsOwnErrorOnly) {
  RuntimeFixture fx({.script = {FakeTurn{.chunks = FakeTurn::text("half").chunks,
                                         .fail_midway = Error("request timed out")}}});
  const std::string id = fx.newSession();
  const auto events = fx.run(id);
  EXPECT_THAT(kinds(events), ElementsAre(0, 1, 2, 19));
  EXPECT_EQ(expectOneErrorLastWithEverythingClosed(events),
            CodeAndText("model_timeout", "request timed out"));
  EXPECT_EQ(fx.rows(id).back(), "failed failed: request timed out");
}

// The reply that asked for a tool is in the transcript while the tool runs; at the end each
// message is there once, under the id its events used.
TEST(Archive, EachMessageIsStoredAsItCompletesOnceUnderItsStreamsID) {
  RuntimeFixture fx({.script = {grepCall(), FakeTurn::text("done")}});
  fx.agents->grep_gate.close();
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  ASSERT_TRUE(t->Wait(0s));
  fx.agents->grep_gate.await_arrivals(1);
  EXPECT_THAT(fx.transcript(id), ElementsAre("user: hello", "assistant: ->grep"));
  fx.agents->grep_gate.open();
  const auto events = fx.finish(t);

  EXPECT_THAT(fx.transcript(id),
              ElementsAre("user: hello", "assistant: ->grep", "tool: found", "assistant: done"));
  std::vector<std::string> shown;
  for (const auto& e : events) {
    if (e.Kind == K::tool_call_start || e.Kind == K::tool_result || e.Kind == K::text_start)
      shown.push_back(e.MsgID);
  }
  std::vector<std::string> stored;
  for (const auto& m : fx.session(id)->Messages(false)) {
    if (m->role != "user") stored.push_back(message::MessageID(m));
  }
  EXPECT_EQ(stored, shown);
}

// What a crash leaves, a reply whose call has no result, reaches the model's next input with a
// result that says the call's effect is unknown.
TEST(Archive, AStoredCallWithoutAResultIsAnsweredAsOfUnknownEffect) {
  RuntimeFixture fx({.script = {grepCall(), FakeTurn::text("checked")}});
  fx.agents->grep_gate.close();
  fx.agents->grep_honours_cancel = false;
  const std::string id = fx.newSession();
  auto t = fx.submit(id);
  ASSERT_TRUE(t->Wait(0s));
  fx.agents->grep_gate.await_arrivals(1);
  // As after a kill: a fresh runtime over the same folder, the tool never answered.
  RuntimeFixture next({.script = {FakeTurn::text("checked")}, .root = fx.base});
  next.run(id, "did it run?");
  const auto input = next.agents->model->calls().at(0).input;
  const auto answer =
      std::find_if(input.begin(), input.end(), [](const auto& m) { return m->role == "tool"; });
  ASSERT_NE(answer, input.end());
  EXPECT_EQ((*answer)->tool_call_id, "g1");
  EXPECT_THAT((*answer)->content, ::testing::HasSubstr("Its effect is unknown"));
  fx.agents->grep_gate.open();
}

}  // namespace
}  // namespace tessarune::run
