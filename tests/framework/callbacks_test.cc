// The callback registry as a timing handler sees it: which components report, with which context.
#include <atomic>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "framework/callbacks.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;

// Which test a context belongs to: the handler is global and sees only contexts that carry it.
const ContextKey<std::string> kTestKey{"test.callbacks"};
// What on_start put in: an end must see its own start's value.
const ContextKey<std::string> kSpanKey{"test.span"};

// Turns each callback into a line of text, filed under the id of the test whose context it came
// with. A start puts its label into the context it returns, and the later callbacks print the
// label they find, so an end that got another component's context is visible in its line.
class Recorder : public CallbackHandler {
 public:
  // Keeps out runs of other tests in the same process. It is also what allows add() to dereference
  // the test key without a check: a context without the key is turned away here.
  bool needed(const Context& ctx, const RunInfo*, Timing) const override {
    return ctx.value(kTestKey) != nullptr;
  }
  Context on_start(const Context& ctx, const RunInfo* info, const CallbackInput&) override {
    add(ctx, "start " + label(info));
    return ctx.with_value(kSpanKey, label(info));
  }
  Context on_end(const Context& ctx, const RunInfo* info, const CallbackOutput& out) override {
    // A message with empty content still adds the separating space, so the end of a reply that
    // only calls tools has a trailing blank; an output without a message adds nothing.
    add(ctx, "end " + label(info) + span(ctx) + (out.message ? " " + out.message->content : ""));
    return ctx;
  }
  Context on_error(const Context& ctx, const RunInfo* info, const Error& err) override {
    add(ctx, "error " + label(info) + span(ctx) + " " + err.message());
    return ctx;
  }
  Context on_end_with_stream_output(const Context& ctx, const RunInfo* info, StreamCopy copy) override {
    add(ctx, "stream " + label(info) + span(ctx));
    std::lock_guard lock(mu_);
    // The copy is put away unread and the callback returns at once, so a test can read it after
    // the run is over.
    copies_.push_back(std::move(copy));
    return ctx;
  }

  std::vector<std::string> lines(const Context& test) {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock. A test that recorded nothing gets an empty list, as
    // operator[] creates the entry.
    return lines_[*test.value(kTestKey)];
  }
  std::vector<StreamCopy> take_copies() {
    std::lock_guard lock(mu_);
    // Moving the vector into the result leaves the member empty, so each copy is handed out once.
    return std::move(copies_);
  }

 private:
  static std::string label(const RunInfo* info) {
    // An empty part still leaves its colon: a tool without a type reads "Tool:t:", and a model
    // without a name "ChatModel::fake".
    return info->component + ":" + info->name + ":" + info->type;
  }
  static std::string span(const Context& ctx) {
    const std::string* s = ctx.value(kSpanKey);
    // "in nothing" would show that the context returned by on_start did not reach this callback.
    return s ? " in " + *s : " in nothing";
  }
  void add(const Context& ctx, std::string line) {
    std::lock_guard lock(mu_);
    lines_[*ctx.value(kTestKey)].push_back(std::move(line));
  }
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> lines_;
  std::vector<StreamCopy> copies_;
};

// The function-local static registers the handler exactly once. Appending it again for each test
// would write every line twice.
Recorder& recorder() {
  static auto* r = [] {
    auto handler = std::make_shared<Recorder>();
    append_global_callback_handlers({handler});
    return handler.get();  // the registry keeps it for the process's life
  }();
  return *r;
}

// A context of its own for each test (and each repeat of it).
Context test_context() {
  static std::atomic<int> next = 0;
  // Makes sure the handler is registered before the caller starts its run.
  recorder();
  return Context().with_value(kTestKey, std::to_string(next++));
}

// Follows one run with a tool call and a closing text. Each end must carry the label of its own
// start, also where the model's and the tool's callbacks lie inside the agent's.
TEST(Callbacks, ModelToolAndAgentRunsReportWithTheirOwnContext) {
  const Context probe = test_context();
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "t", "{}")}), FakeTurn::text("done")});
  std::string tool_span;
  auto t = FakeTool::invokable("t", [&](const Context& ctx, const std::string&) {
    // Dereferenced without a check: the tool counts on the span that its on_start has put into the
    // context.
    tool_span = *ctx.value(kSpanKey);
    return std::string("ok");
  });
  Ran ran = run_to_end(must_agent({.name = "a", .model = model, .tools = {t}}), "hi", false, probe);
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_EQ(tool_span, "Tool:t:");  // the tool runs with the context its start gave
  EXPECT_THAT(recorder().lines(probe),
              ElementsAre("start Agent:a:ChatModelAgent", "start ChatModel::fake",
                          "end ChatModel::fake in ChatModel::fake ",
                          "start Tool:t:", "end Tool:t: in Tool:t:", "start ChatModel::fake",
                          "end ChatModel::fake in ChatModel::fake done",
                          "end Agent:a:ChatModelAgent in Agent:a:ChatModelAgent done"));
}

// The failing tool is reported as an error of the tool and then of the agent. The scripted "model
// down" is never reached, so no second model start appears.
TEST(Callbacks, FailuresReportAsErrors) {
  const Context probe = test_context();
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "t", "{}")}), FakeTurn::error(Error("model down"))});
  auto t = FakeTool::invokable(
      "t", [](const Context&, const std::string&) -> Result<std::string> { return failf("tool down"); });
  auto agent = must_agent({.name = "a", .model = model, .tools = {t}});
  // The outcome is dropped on purpose; only the recorded lines matter here.
  run_to_end(agent, "hi", false, probe);
  EXPECT_THAT(recorder().lines(probe),
              ElementsAre("start Agent:a:ChatModelAgent", "start ChatModel::fake",
                          "end ChatModel::fake in ChatModel::fake ",
                          "start Tool:t:", "error Tool:t: in Tool:t: tool down",
                          "error Agent:a:ChatModelAgent in Agent:a:ChatModelAgent tool down"));
}

TEST(Callbacks, StreamedOutputsGiveEachHandlerACopy) {
  const Context probe = test_context();
  auto model = std::make_shared<FakeChatModel>(
      std::vector<FakeTurn>{FakeTurn::calls({fake_call("c1", "s", "{}")}), FakeTurn::chunked({"do", "ne"})});
  auto s =
      FakeTool::streamable("s", [](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return StreamReader<std::string>::from({"x", "y"});
      });
  // Unlike the lines, the copies are not kept by test, so those left by earlier runs are thrown
  // away before counting.
  recorder().take_copies();
  Ran ran = run_to_end(must_agent({.name = "a", .model = model, .tools = {s}}), "hi", true, probe);
  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  EXPECT_EQ(ran.events.back().message->content, "done");
  // The streamed model and tool outputs are reported as "stream" in place of "end". The agent
  // itself still ends with the whole joined reply.
  EXPECT_THAT(recorder().lines(probe),
              ElementsAre("start Agent:a:ChatModelAgent", "start ChatModel::fake",
                          "stream ChatModel::fake in ChatModel::fake",
                          "start Tool:s:", "stream Tool:s: in Tool:s:", "start ChatModel::fake",
                          "stream ChatModel::fake in ChatModel::fake",
                          "end Agent:a:ChatModelAgent in Agent:a:ChatModelAgent done"));
  // The copies were read by nobody while the run went on, and hold the whole outputs.
  auto copies = recorder().take_copies();
  // One copy for each streamed output, in the order of the lines above: the reply that calls the
  // tool, the tool's text and the closing reply. A tool's copy is read through texts, a model's
  // through messages.
  ASSERT_EQ(copies.size(), 3u);
  std::string tool_text;
  while (auto item = copies[1].texts.recv().value()) tool_text += *item;
  EXPECT_EQ(tool_text, "xy");
  std::string reply;
  while (auto item = copies[2].messages.recv().value()) reply += (*item)->content;
  EXPECT_EQ(reply, "done");
}

// Wraps the bound model with one that reports its own calls.
class SelfReporting : public Middleware {
 public:
  struct Model : ChatModel {
    explicit Model(std::shared_ptr<ChatModel> inner) : inner(std::move(inner)) {}
    Result<MessagePtr> generate(const Context& ctx, std::span<const MessagePtr> in,
                                const CallOptions& o) override {
      // Reads the run info the context carries for this call and notes it for the test to check;
      // "none" would mean that nothing was put there.
      const RunInfo* info = run_info_of(ctx);
      seen = info ? info->component + ":" + info->type : "none";
      return inner->generate(ctx, in, o);
    }
    Result<StreamReader<MessagePtr>> stream(const Context& ctx, std::span<const MessagePtr> in,
                                            const CallOptions& o) override {
      return inner->stream(ctx, in, o);
    }
    Result<std::shared_ptr<ChatModel>> with_tools(std::vector<ToolInfo> tools) const override {
      return inner->with_tools(std::move(tools));
    }
    std::string type() const override { return "self"; }
    // Says that the model reports its own calls, so the framework leaves out the start and end it
    // would otherwise send for it.
    bool callbacks_enabled() const override { return true; }
    std::shared_ptr<ChatModel> inner;
    std::string seen;
  };
  std::shared_ptr<ChatModel> wrap_model(const Context&, std::shared_ptr<ChatModel> m) override {
    // Kept as a member too, so the test can look at seen after the run.
    last = std::make_shared<Model>(std::move(m));
    return last;
  }
  std::shared_ptr<Model> last;
};

// This model is left to report itself but never does so, and therefore the recorder has only the
// agent's two lines. The run info with its type "self" is in the context all the same, ready for a
// model that wants to report.
TEST(Callbacks, AModelThatReportsItselfGetsTheRunInfoInstead) {
  const Context probe = test_context();
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{FakeTurn::text("hi")});
  auto self = std::make_shared<SelfReporting>();
  run_to_end(must_agent({.name = "a", .model = model, .middlewares = {self}}), "hi", false, probe);
  EXPECT_EQ(self->last->seen, "ChatModel:self");
  EXPECT_THAT(
      recorder().lines(probe),
      ElementsAre("start Agent:a:ChatModelAgent", "end Agent:a:ChatModelAgent in Agent:a:ChatModelAgent hi"));
}

}  // namespace
}  // namespace tessarune::framework
