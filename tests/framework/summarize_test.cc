// The summarisation middleware: when it triggers, what the summary call reads, what the run goes on
// from, the event it announces, and the step called on request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/summarize.h"
#include "interrupt_fixture.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

MessagePtr msg(std::string role, std::string content) {
  return std::make_shared<Message>(Message{.role = std::move(role), .content = std::move(content)});
}

// A refused config is reported with ADD_FAILURE because an ASSERT can't be used in a function that
// returns a value. The test then goes on with a null pointer.
std::shared_ptr<SummarizationMiddleware> must_summarizer(SummarizationConfig cfg) {
  auto mw = new_summarization_middleware(std::move(cfg));
  if (!mw) ADD_FAILURE() << mw.error().message();
  return mw ? *mw : nullptr;
}

TEST(Summarization, TriggersAtTheEstimateAndTheRunGoesOnFromTheSummary) {
  auto summarizer_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("the gist")});
  // 40 bytes of instruction and 400 of question: 110 tokens by the estimate.
  const std::string instruction(40, 'i'), question = "please fix the build " + std::string(379, 'q');
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("fixed")});
  // The two texts make 440 bytes, at 4 bytes a token exactly the 110 of the trigger, so this holds
  // the comparison to "at or above": a strict one would make no summary call. The question alone
  // is 100 tokens, under the trigger, which is why it can stay after the summary.
  auto mw = must_summarizer({.model = summarizer_model, .trigger_tokens = 110, .internal_events = true});
  auto agent = must_agent({.name = "main", .instruction = instruction, .model = model, .middlewares = {mw}});
  Ran ran = run_to_end(agent, question);

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed) << ran.outcome.error->message();
  ASSERT_EQ(summarizer_model->calls().size(), 1u);
  const auto summary_call = summarizer_model->calls()[0];
  EXPECT_TRUE(summary_call.tools.empty());
  // The conversation reaches the summariser as text inside the last message of the call, here
  // under the label [user].
  EXPECT_THAT(summary_call.input.back()->content, HasSubstr("[user]\nplease fix the build"));
  // The model goes on from [instruction, summary, the question word for word].
  const auto input = model->calls().at(0).input;
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0]->content, instruction);
  EXPECT_EQ(input[1]->role, "user");
  EXPECT_EQ(input[1]->content, "Summary of the conversation so far:\n\nthe gist");
  EXPECT_EQ(input[2]->role, "user");
  EXPECT_EQ(input[2]->content, question);
}

TEST(Summarization, BelowTheTriggerNothingHappensAndTheEventIsAnnouncedOnlyWhenAsked) {
  for (bool events : {false, true}) {
    auto summarizer_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("gist")});
    // Two replies for the agent's two runs and one for the summariser, as only the second run may
    // summarise.
    auto model =
        std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("a"), FakeTurn::text("b")});
    auto mw = must_summarizer({.model = summarizer_model, .trigger_tokens = 3, .internal_events = events});
    auto agent = must_agent({.name = "main", .model = model, .middlewares = {mw}});
    EXPECT_EQ(run_to_end(agent, "hi").outcome.kind, RunOutcome::Kind::completed);  // 2 bytes: under 3 tokens
    EXPECT_TRUE(summarizer_model->calls().empty());

    // Twenty bytes are 5 tokens, over the trigger of 3. The request reaches it alone, so it is
    // folded into the summary too, and the announced list below holds a single message.
    RunHandle run = start_run(Context(), agent, {{user_message(std::string(20, 'x'))}, false});
    auto seen = drain(run.events());
    ASSERT_EQ(run.wait().kind, RunOutcome::Kind::completed);
    ASSERT_EQ(summarizer_model->calls().size(), 1u);
    std::vector<AgentEvent> actions;
    for (auto& e : seen) {
      if (e.action && e.action->customized) actions.push_back(e);
    }
    if (!events) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].agent_name, "main");
    EXPECT_EQ(actions[0].action->customized->type, "after_summarize");
    ASSERT_EQ(actions[0].action->customized->after_messages.size(), 1u);
    EXPECT_EQ(actions[0].action->customized->after_messages[0]->content,
              "Summary of the conversation so far:\n\ngist");
  }
}

TEST(Summarization, OnRequestItSummarisesAnyStateAndKeepsSystemMessages) {
  auto summarizer_model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("short")});
  auto mw = must_summarizer({.model = summarizer_model, .trigger_tokens = 1});
  // Three messages go in and two come out: the system message is carried over as it is, and the
  // user and assistant messages give way to one user message with the summary.
  auto out =
      mw->summarize(Context(), {msg("system", "be brief"), msg("user", "hello"), msg("assistant", "hi")});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]->content, "be brief");
  EXPECT_EQ((*out)[1]->role, "user");
  EXPECT_THAT((*out)[1]->content, HasSubstr("short"));
  // The system message is the summary call's own prompt, not the conversation's.
  EXPECT_THAT(summarizer_model->calls()[0].input.back()->content, Not(HasSubstr("be brief")));
}

// Nothing the summary replaces is left out: what does not fit one call's budget is summarised in
// chunks, oldest first, each call reading the summary so far. The latest request stays after the
// summary unless it alone reaches the trigger.
TEST(Summarization, EveryReplacedMessageReachesTheSummaryAndTheLatestRequestStays) {
  struct Case {
    std::string name;
    // Zero leaves the trigger, 50 tokens here, as the bound of a call. With 400, the conversations
    // of the last two rows, about 107 and 182 tokens, each fit one call.
    std::int64_t window;
    std::string latest;
    size_t calls;      // summary calls
    bool latest_kept;  // the latest request follows the summary
  };
  // 316 bytes are 79 tokens, so keeping this request after the summary would leave the run at the
  // trigger of 50 again. The 18 bytes of "the latest request" stay far below it.
  const std::string big_request = "the big request " + std::string(300, 'r');
  const std::vector<Case> cases = {
      {"the trigger bounds each call", 0, "the latest request", 2, true},
      {"the window bounds each call", 400, "the latest request", 1, true},
      {"a request that alone reaches the trigger", 400, big_request, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto summarizer_model = std::make_shared<FakeChatModel>(
        std::vector<FakeTurn>{FakeTurn::text("gist one"), FakeTurn::text("gist two")});
    auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("ok")});
    auto mw = must_summarizer({.model = summarizer_model, .trigger_tokens = 50, .window_tokens = k.window});
    auto agent = must_agent({.name = "main", .model = model, .middlewares = {mw}});
    RunHandle run = start_run(
        Context(), agent,
        {{msg("user", "OLDEST " + std::string(400, 'o')), msg("assistant", "noted"), msg("user", k.latest)},
         false});
    drain(run.events());
    ASSERT_EQ(run.wait().kind, RunOutcome::Kind::completed);

    const auto calls = summarizer_model->calls();
    ASSERT_EQ(calls.size(), k.calls);
    std::string read;
    // The prompts of all calls are joined, so it doesn't matter which call read a message, only
    // that one did. The latest request must be in there even when it is also kept after the
    // summary.
    for (const auto& c : calls) read += c.input.back()->content;
    for (const std::string& text :
         {std::string("OLDEST " + std::string(400, 'o')), std::string("noted"), k.latest})
      EXPECT_THAT(read, HasSubstr(text));
    // With two calls the order matters: the second must carry the first gist, or what the first
    // call read would be lost from the final summary.
    if (k.calls == 2) {
      EXPECT_THAT(calls[0].input.back()->content, Not(HasSubstr(k.latest)));
      EXPECT_THAT(calls[1].input.back()->content, HasSubstr("gist one"));
    }

    const auto input = model->calls().at(0).input;
    ASSERT_EQ(input.size(), k.latest_kept ? 2u : 1u);
    // Only the last call's reply is carried on: "gist two" after two calls, "gist one" when the
    // first was also the last.
    EXPECT_THAT(input[0]->content, HasSubstr(k.calls == 2 ? "gist two" : "gist one"));
    if (k.latest_kept) {
      EXPECT_EQ(input[1]->role, "user");
      EXPECT_EQ(input[1]->content, k.latest);
    }
  }
}

TEST(Summarization, AFailedSummaryFailsTheRunAndBadSettingsAreRefused) {
  auto summarizer_model =
      std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::error(Error("overloaded"))});
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("never")});
  auto agent =
      must_agent({.name = "main",
                  .model = model,
                  .middlewares = {must_summarizer({.model = summarizer_model, .trigger_tokens = 1})}});
  // Eleven bytes pass a trigger of 1, so the summary is tried before the model's first call. The
  // model has a reply ready, so a run that went on after the error would show up as a recorded
  // call.
  Ran ran = run_to_end(agent, "hello there");
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::failed);
  EXPECT_EQ(ran.outcome.error->message(), "summarize the conversation: overloaded");
  EXPECT_TRUE(model->calls().empty());

  // Each config breaks one rule only: here the trigger is valid and the model is missing, below
  // the model is there and the trigger is 0.
  EXPECT_FALSE(new_summarization_middleware({.trigger_tokens = 10}));
  auto low = new_summarization_middleware({.model = model, .trigger_tokens = 0});
  ASSERT_FALSE(low);
  EXPECT_THAT(low.error().message(), HasSubstr("at least 1 token"));
}

TEST(Summarization, EstimateCountsTextsReasoningAndArguments) {
  auto m =
      std::make_shared<Message>(Message{.role = "assistant", .content = "abcd", .reasoning_content = "efgh"});
  m->tool_calls.push_back(fake_call("c", "t", "ijkl"));
  // Four texts of 4 bytes, the separate "mnop" among them, make 16 bytes and 4 tokens. Leaving out
  // any one of them would give 12 bytes and 3.
  EXPECT_EQ(estimate_tokens("mnop", std::vector<MessagePtr>{m}), 4);
}

}  // namespace
}  // namespace tessarune::framework
