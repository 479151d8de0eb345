// Compaction through the runtime holds the session's slot: refused while a turn or an approval is
// live, and turns are refused while it runs.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

namespace fw = framework;
using namespace testing;
using namespace std::chrono_literals;

// Answers one summary, once its gate lets it.
class GatedSummarizer final : public Summarizer {
 public:
  // The conversation passed in is ignored; a test closes the gate to hold a compaction in the
  // middle, after it has taken the slot and before it writes anything.
  Result<fw::MessagePtr> Summarize(const Context& ctx, std::vector<fw::MessagePtr>) override {
    gate.pass(ctx, true);
    return message::NewUser("the summary");
  }
  ToolGate gate;
};

// A conversation worth compacting: four messages and a context of 5000 tokens.
void fill(storage::Session& s) {
  auto answer = [](std::string text) {
    auto m = message::NewAssistant(std::move(text), {});
    m->response_meta = fw::ResponseMeta{.usage = fw::TokenUsage{.total_tokens = 5000}};
    return m;
  };
  // Only the assistant messages carry usage, and compaction measures the context by them. A failed
  // append leaves this helper only, not the calling test.
  for (const auto& m : {message::NewUser("a"), answer("b"), message::NewUser("c"), answer("d")}) {
    ASSERT_TRUE(s.Append(m));
  }
}

TEST(CompactSlot, TurnsAreRefusedWhileACompactionRuns) {
  RuntimeFixture fx({.script = {FakeTurn::text("after")}});
  const std::string id = fx.newSession();
  fill(*fx.session(id));
  auto summarizer = std::make_shared<GatedSummarizer>();
  summarizer->gate.close();

  // Starts as a failure and is overwritten by the compaction's thread, so it may be read only
  // after the join.
  Result<CompactResult> compacted = fail(Error("not run"));
  std::thread compaction([&] { compacted = fx.rt->Compact(Context(), id, summarizer); });
  // Once the summarizer has been reached the slot is certainly held, so the refusals below do not
  // depend on timing.
  summarizer->gate.await_arrivals(1);

  auto submit = fx.rt->Submit(Context(), id, "", "hello", {});
  ASSERT_FALSE(submit);
  EXPECT_EQ(submit.error().message(), "session is busy: the conversation is being compacted");
  EXPECT_TRUE(is(submit.error(), ErrSessionBusy));
  // No approval is stored on this session, yet the answer is the busy error: the slot is checked
  // before the approval is looked for.
  auto resume = fx.rt->Resume(Context(), id, "", {ApprovalDecision{"int_1", true, ""}});
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().message(), "session is busy: the conversation is being compacted");
  // Were this call not refused, it would block on the closed gate.
  auto second = fx.rt->Compact(Context(), id, summarizer);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrSessionBusy));

  summarizer->gate.open();
  compaction.join();
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(compacted->Superseded, 4);
  EXPECT_TRUE(fx.runs(id).empty()) << "a refused turn wrote a row";

  fx.run(id);  // the slot is free again
  EXPECT_EQ(fx.runs(id).at(0).State, storage::RunState::completed);
  // The effective view starts at the summary, with the turn that has just run behind it.
  EXPECT_EQ(fx.session(id)->Messages(true).front()->content, "the summary");
}

TEST(CompactSlot, ACompactionIsRefusedLikeASubmit) {
  // Replies are used in order, so the hanging one must go to the running session before the other
  // session's turn asks for its approval.
  RuntimeFixture fx({.script = {FakeTurn{.hang = true}, deployCall()}});
  auto summarizer = std::make_shared<GatedSummarizer>();

  const std::string running = fx.newSession();
  fill(*fx.session(running));
  auto t = fx.submit(running);
  ASSERT_TRUE(t->Wait(0s));
  auto refused = fx.rt->Compact(Context(), running, summarizer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session is busy: a turn is already running on this session");

  const std::string waiting = fx.newSession();
  fx.run(waiting);
  // Filled so that the session would be worth compacting, which leaves the pending approval as the
  // only ground for refusal.
  fill(*fx.session(waiting));
  refused = fx.rt->Compact(Context(), waiting, summarizer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session is busy: an approval is pending on this session");

  // Nothing to compact is the compaction's own answer, and leaves no slot behind.
  const std::string empty = fx.newSession();
  auto nothing = fx.rt->Compact(Context(), empty, summarizer);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(is(nothing.error(), ErrNothingToCompact));
  // The session waiting for approval is not counted either, so its refusal came from the stored
  // approval and not from a held slot.
  EXPECT_TRUE(eventually([&] { return fx.rt->Status().size() == 1; }))
      << "only the running session has a slot";
}

}  // namespace
}  // namespace tessarune::run
