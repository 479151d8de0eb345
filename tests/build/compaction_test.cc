// Compaction: which nodes get the summarisation middleware and at what threshold, a turn that
// crosses it, and the summarizer the run runtime's compaction calls on request.
#include "build/compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/builder.h"
#include "builder_tree.h"
#include "support/fake_model.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::chat_reply;
using ::tessarune::testing::FakeChatModel;
using ::tessarune::testing::FakeTurn;
using testing::agentFile;
using testing::BuilderTree;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Makes a message with a role and a text and leaves its other fields at their defaults. Two calls
// with the same arguments give two separate messages.
framework::MessagePtr msg(std::string_view role, std::string text) {
  return std::make_shared<framework::Message>(
      framework::Message{.role = std::string(role), .content = std::move(text)});
}

TEST(Compaction, TheThresholdFollowsTheSettingAndTheModelsWindow) {
  BuilderTree tree;
  tree.start();
  const auto snap = tree.builder->currentSnapshot();
  ASSERT_NE(snap, nullptr);
  using T = decl::Threshold;
  // A percentage is taken of the model's window: 80 of 128000 gives 102400 and 50 gives 64000. A
  // threshold left out comes to the same 102400 as 80 percent. acme/mini has no window to take a
  // percentage of, so both forms end at 0 there, while a plain token count needs no window and
  // stays 2000.
  const struct {
    std::string name, ref;
    T threshold;
    int64_t want;  // 0: no middleware
  } cases[] = {
      {"80% of 128000", "acme/chat", T{.Percent = 80, .Declared = true}, 102400},
      {"left out, of 128000", "acme/chat", T{}, 102400},
      {"50% of 128000", "acme/chat", T{.Percent = 50, .Declared = true}, 64000},
      {"2000 tokens", "acme/chat", T{.Tokens = 2000, .Declared = true}, 2000},
      {"off", "acme/chat", T{.Off = true, .Declared = true}, 0},
      {"a percentage without a window", "acme/mini", T{.Percent = 50, .Declared = true}, 0},
      {"left out, without a window", "acme/mini", T{}, 0},
      {"tokens without a window", "acme/mini", T{.Tokens = 2000, .Declared = true}, 2000},
  };
  const auto model = std::make_shared<FakeChatModel>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the agent's ID, so the log search below can tell this case's record
    // from those of earlier cases in the shared log.
    const decl::SubAgentSpec spec{.ID = c.name, .ModelRef = c.ref, .SummarizeAt = c.threshold};
    auto mw = tree.builder->summarizationMiddleware(Context(), *snap, &spec, model);
    // Having no middleware is a success that holds a null pointer, so this passes for the cases
    // that want 0 as well. The next check is the one that tells them apart.
    ASSERT_TRUE(mw) << mw.error().message();
    EXPECT_EQ(*mw != nullptr, c.want > 0);
    EXPECT_EQ(tree.builder->compactionMiddleware(Context(), *snap, &spec, model) != nullptr, c.want > 0);
    // Stays 0 when no record names this agent, so a case that wants 0 also proves that nothing was
    // logged as enabled for it.
    int64_t logged = 0;
    for (const auto& r : tree.logs->with_message("[agent] context compaction enabled")) {
      for (const auto& a : r.attrs) {
        if (a.key == "summarizeAt" && ::tessarune::testing::attr_text(r, "agent") == c.name)
          logged = a.value.int64();
      }
    }
    EXPECT_EQ(logged, c.want);
  }
  // With a threshold left out, acme/chat would be compacted at 102400, so the null model and the
  // null spec are what turn the middleware off here.
  const decl::SubAgentSpec spec{.ID = "x", .ModelRef = "acme/chat"};
  EXPECT_EQ(tree.builder->compactionMiddleware(Context(), *snap, &spec, nullptr), nullptr);
  EXPECT_EQ(tree.builder->compactionMiddleware(Context(), *snap, nullptr, model), nullptr);
  // Checked last so that it covers the calls above, the switched-off case and the null arguments
  // included.
  EXPECT_TRUE(tree.logs->with_message("[agent] context compaction disabled").empty());
}

TEST(Compaction, AConversationOverItsThresholdIsSummarisedBeforeTheNextModelCall) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/chat\nsummarize_at: 10", "You are main."));
  tree.start();
  // The replies are used in the order they are pushed. The summary call comes first and takes "the
  // gist", and the turn's own model call takes "the answer".
  tree.llm.push(chat_reply("the gist"));
  tree.llm.push(chat_reply("the answer"));

  framework::AgentInput in{.messages = {msg("user", "a question long enough to cross ten tokens at once")},
                           .streaming = false};
  auto run = framework::start_run(Context(), tree.must().Agent, std::move(in));
  std::vector<framework::CustomizedAction> summaries;
  // Reads the events to their end before the outcome is asked for, and keeps the customized
  // actions, which is where the middleware reports its summary.
  while (auto ev = run.events().next()) {
    if (ev->action && ev->action->customized) summaries.push_back(*ev->action->customized);
  }
  ASSERT_EQ(run.wait().kind, framework::RunOutcome::Kind::completed);

  const auto requests = tree.llm.requests();
  // One request for the summary and one for the turn. The check is fatal because the lines below
  // index both.
  ASSERT_EQ(requests.size(), 2u);
  const json summary = requests[0].json();
  EXPECT_FALSE(summary.contains("tools")) << "the summary call offered tools";
  EXPECT_EQ(summary["model"], "chat");
  // The text to be summarised travels in the second message of the summary request.
  EXPECT_THAT(summary["messages"][1]["content"].get<std::string>(), HasSubstr("a question long enough"));
  const json next = requests[1].json();
  // The question itself is gone from this request: the system prompt and the summary, now in the
  // user role, are what is left.
  ASSERT_EQ(next["messages"].size(), 2u);
  EXPECT_EQ(next["messages"][0]["role"], "system");
  EXPECT_EQ(next["messages"][1]["role"], "user");
  EXPECT_EQ(next["messages"][1]["content"], "Summary of the conversation so far:\n\nthe gist");

  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].type, "after_summarize");
  ASSERT_FALSE(summaries[0].after_messages.empty());
  // The event shows the same text that the second request sent, so a listener sees the history the
  // model was given.
  EXPECT_EQ(summaries[0].after_messages.back()->content, "Summary of the conversation so far:\n\nthe gist");
}

TEST(SummarizerFor, SummarisesWithTheAgentsModelOrSaysWhyNot) {
  BuilderTree tree;
  tree.put("agents/main.md", agentFile("model: acme/mini"));
  tree.put("agents/b.md", agentFile("model: acme/chat"));
  tree.put("agents/emb.md", agentFile("model: acme/embed"));
  tree.start();
  const std::vector<framework::MessagePtr> conversation{msg("system", "rules"), msg("user", "question"),
                                                        msg("assistant", "answer")};
  // The blank id resolves to main, whose model is acme/mini, while b has acme/chat. The two models
  // differ so that the request shows whose was used.
  for (const auto& [id, model] :
       std::vector<std::pair<std::string, std::string>>{{" ", "mini"}, {"b", "chat"}}) {
    SCOPED_TRACE(id);
    auto s = tree.builder->SummarizerFor(Context(), id);
    ASSERT_TRUE(s) << s.error().message();
    // One reply is queued per round and one call uses it, so the last request recorded is the one
    // this round made.
    tree.llm.push(chat_reply("short"));
    auto out = (*s)->Summarize(Context(), conversation);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_NE(*out, nullptr);
    EXPECT_EQ((*out)->role, "user");
    EXPECT_EQ((*out)->content, "Summary of the conversation so far:\n\nshort");
    const json req = tree.llm.requests().back().json();
    EXPECT_EQ(req["model"], model);
    // The conversation arrives as text inside one message, with the role in brackets above what
    // was said.
    EXPECT_THAT(req["messages"][1]["content"].get<std::string>(), HasSubstr("[assistant]\nanswer"));
  }

  auto ghost = tree.builder->SummarizerFor(Context(), "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), R"(agent "ghost" is not declared)");
  auto emb = tree.builder->SummarizerFor(Context(), "emb");
  ASSERT_FALSE(emb);
  // Building the model directly gives the reference error. SummarizerFor must pass it on
  // unchanged, without a prefix of its own.
  auto direct = BuildModel(Context(), *tree.holder->Current(), "acme/embed", {}, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(emb.error().message(), direct.error().message());

  // This builder's liveConfig never had a tree put into it, so the call fails before an agent is
  // looked up.
  auto unloaded = NewBuilder(std::make_shared<testing::liveConfig>())->SummarizerFor(Context(), "");
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "agent: no configuration is loaded");
}

TEST(Summarize, TakesTheLastMessageThatIsNoSystemMessage) {
  const std::vector<framework::MessagePtr> conversation{msg("user", "question")};
  // A finalize step standing in for what the middleware might hand back.
  const auto summarizer = [](std::vector<framework::MessagePtr> result, std::vector<FakeTurn> model) {
    // The trigger of one token makes the single question enough to start a summary. The finalize
    // step ignores the summary it is handed and returns the fixed result, so a case controls
    // exactly what Summarize has to choose from.
    auto mw = framework::new_summarization_middleware(
        {.model = std::make_shared<FakeChatModel>(std::move(model)),
         .trigger_tokens = 1,
         .finalize = [result](const Context&, std::span<const framework::MessagePtr>, framework::MessagePtr) {
           return Result<std::vector<framework::MessagePtr>>(result);
         }});
    return Summarizer(*mw);
  };
  // In the first case the search from the end passes over the null entry and stops at "last", not
  // at "first". A list without a usable message is an error, not an empty summary.
  const struct {
    std::string name;
    std::vector<framework::MessagePtr> result;
    std::string want;  // the summary's text, or the error's
  } cases[] = {
      {"the last of several",
       {msg("system", "s"), msg("user", "first"), msg("user", "last"), nullptr},
       "last"},
      {"only system messages", {msg("system", "s")}, "the summarizer produced no summary"},
      {"nothing", {}, "the summarizer produced no summary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model still needs a reply, since the summary call runs before finalize. Its text
    // "summary" is in no expected value because finalize drops it.
    auto out = summarizer(c.result, {FakeTurn::text("summary")}).Summarize(Context(), conversation);
    EXPECT_EQ(out ? (*out)->content : out.error().message(), c.want);
  }

  // The model's own error is kept, behind a prefix that says which step failed.
  auto failing =
      summarizer({}, {FakeTurn::error(Error("the model is down"))}).Summarize(Context(), conversation);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "summarize the conversation: the model is down");
  // A Summarizer around a null middleware can be made and called; it answers with an error.
  auto none = Summarizer(nullptr).Summarize(Context(), conversation);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no summarizer");
}

}  // namespace
}  // namespace tessarune::build
