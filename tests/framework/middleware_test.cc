// The middleware chain inside an agent run: which hook runs when, how wrappers nest, what
// before_agent may change, and that every tool call passes the chain.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Two agent runs are driven by scripted fake models, and what the middlewares saw is compared with
// exact expectations. In the first run three Tracers, the LoggingModels they put around the model
// and the tool bodies all write to one shared Log, so its order of lines is the order of the hooks
// and wrappers. In the second run Gate keeps its own record and decides for each tool call whether
// the tool runs. The middlewares are built before the agent and read after run_to_end returns, so
// the logs they refer to must outlive the run.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  // The lock keeps lines from different threads from corrupting the vector. The test reads `lines`
  // directly, without it, once run_to_end has returned.
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

// Tracer::before_agent sets this value and the tool bodies read it, which shows that the context a
// hook returns is the one tool calls later receive.
const ContextKey<std::string> kMark{"test.mark"};

// A model wrapper that logs the way in and out of each call.
class LoggingModel : public ChatModel {
 public:
  LoggingModel(std::string name, Log& log, std::shared_ptr<ChatModel> inner)
      : name_(std::move(name)), log_(log), inner_(std::move(inner)) {}
  // The two lines bracket the inner call, so nested wrappers log in mirror order. The result is
  // passed on unopened, so "model< " is also logged when the inner call fails.
  Result<MessagePtr> generate(const Context& ctx, std::span<const MessagePtr> in,
                              const CallOptions& o) override {
    log_.add("model> " + name_);
    auto out = inner_->generate(ctx, in, o);
    log_.add("model< " + name_);
    return out;
  }
  // Passes straight through and logs nothing, so a test that expects the "model>" lines has to run
  // without streaming.
  Result<StreamReader<MessagePtr>> stream(const Context& ctx, std::span<const MessagePtr> in,
                                          const CallOptions& o) override {
    return inner_->stream(ctx, in, o);
  }
  // Binding tools yields a new model, so it has to be wrapped again. Returning the inner result as
  // it is would drop this layer, and its log lines, from the calls made on the bound model. An
  // error from the inner model is returned by TRY before anything is wrapped.
  Result<std::shared_ptr<ChatModel>> with_tools(std::vector<ToolInfo> tools) const override {
    return std::make_shared<LoggingModel>(name_, log_, TRY(inner_->with_tools(std::move(tools))));
  }

 private:
  std::string name_;
  Log& log_;
  std::shared_ptr<ChatModel> inner_;
};

// Logs every hook under its name. The first one also changes the run: a new instruction, a tool
// less and a tool more, and a context value.
class Tracer : public Middleware {
 public:
  Tracer(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  std::shared_ptr<const Tool> extra;  // set on the one that changes the run

  // Changes made through `rc` are seen by the hooks after this one. A tracer without `extra` only
  // logs and returns the context as it came.
  Result<Context> before_agent(const Context& ctx, AgentRunContext* rc) override {
    std::vector<std::string> names;
    for (const auto& t : rc->tools) names.push_back(t->info(ctx)->name);
    // Logged before any change, so the line shows what the hooks before this one left: m0 sees
    // "original", m1 already sees "changed by m0".
    log_.add("before_agent " + name_ + " sees [" + rc->instruction + "] " + join(names));
    if (!extra) return ctx;
    rc->instruction = "changed by " + name_;
    // Takes the tool out of the run although the config lists it. The scripted model still asks
    // for it later, which leads to the unknown-tool handler.
    std::erase_if(rc->tools, [&](const auto& t) { return t->info(ctx)->name == "hidden"; });
    rc->tools.push_back(extra);
    // The value lives in the returned context, not in `ctx`. Returning `ctx` here would leave the
    // tools without the mark.
    return ctx.with_value(kMark, "set by " + name_);
  }
  // The count covers the conversation without the instruction: one user message, two rounds of
  // reply and tool result, and the last reply give 1 + 2 + 2 + 1 = 6.
  Result<Context> after_agent(const Context& ctx, const ModelState& s) override {
    log_.add("after_agent " + name_ + " " + std::to_string(s.messages.size()));
    return ctx;
  }
  Result<Context> before_model_rewrite_state(const Context& ctx, ModelState& s) override {
    log_.add("before_model " + name_ + " " + std::to_string(s.messages.size()));
    return ctx;
  }
  // The state already ends with the model's reply here, so back() has an element and its role is
  // "assistant".
  Result<Context> after_model_rewrite_state(const Context& ctx, ModelState& s) override {
    log_.add("after_model " + name_ + " " + s.messages.back()->role);
    return ctx;
  }
  std::shared_ptr<ChatModel> wrap_model(const Context&, std::shared_ptr<ChatModel> m) override {
    return std::make_shared<LoggingModel>(name_, log_, std::move(m));
  }
  // The endpoint keeps a copy of the tool's name, so it needs nothing from `call` after this
  // returns. It does keep a bare `this`, so the tracer must live as long as the endpoint.
  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                     const ToolCallContext* call) override {
    return [this, next, name = call->name](const Context& ctx, std::string args, const ToolOptions& o) {
      log_.add("tool> " + name_ + " " + name);
      auto out = next(ctx, std::move(args), o);
      log_.add("tool< " + name_ + " " + name);
      return out;
    };
  }

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  std::string name_;
  Log& log_;
};

TEST(Middleware, HooksRunInListOrderAndWrappersNestFirstOutermost) {
  Log log;
  // Builds tools whose body logs its own run. `name` is captured by copy because the parameter is
  // gone when the tool runs, while `log` is a reference to the test's local.
  auto tool = [&](const std::string& name) {
    return FakeTool::invokable(name,
                               [&log, name](const Context& ctx, const std::string&) -> Result<std::string> {
                                 // The lookup gives a pointer, which is null when the key was not
                                 // set. The mark is then left out of the line.
                                 const std::string* mark = ctx.value(kMark);
                                 log.add("run " + name + (mark ? " (" + *mark + ")" : ""));
                                 return std::string("ok");
                               });
  };
  // Three turns make three rounds: a call to a tool on offer, a call to one that m0 has removed,
  // and a plain text that ends the run.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "t", "{}")}),
      FakeTurn::calls({fake_call("c2", "hidden", "{}")}),
      FakeTurn::text("done"),
  });
  auto m0 = std::make_shared<Tracer>("m0", log);
  m0->extra = tool("extra");
  auto m1 = std::make_shared<Tracer>("m1", log);
  auto m2 = std::make_shared<Tracer>("m2", log);
  auto agent = must_agent({.name = "a",
                           .instruction = "original",
                           .model = model,
                           .tools = {tool("t"), tool("hidden")},
                           .unknown_tools = [&](const Context&, const std::string& name,
                                                const std::string&) -> Result<std::string> {
                             // The answer goes back as the tool's result, so the run continues.
                             // Round two expects this line alone, with no "tool>" lines around it,
                             // as no wrapper is entered for an unknown name.
                             log.add("unknown " + name);
                             return std::string("not offered");
                           },
                           .middlewares = {m0, m1, m2}});

  Ran ran = run_to_end(agent, "go", false);

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  // One round: the state grows by the reply and the tool's result.
  auto round = [](int state, const std::vector<std::string>& tool_part) {
    // Hooks before and after the model both run in list order. Only the wrappers unwind in
    // reverse, since m0 holds m1 and m1 holds m2.
    std::vector<std::string> lines = {
        "before_model m0 " + std::to_string(state),
        "before_model m1 " + std::to_string(state),
        "before_model m2 " + std::to_string(state),
        "model> m0",
        "model> m1",
        "model> m2",
        "model< m2",
        "model< m1",
        "model< m0",
        "after_model m0 assistant",
        "after_model m1 assistant",
        "after_model m2 assistant",
    };
    lines.insert(lines.end(), tool_part.begin(), tool_part.end());
    return lines;
  };
  std::vector<std::string> expected = {
      "before_agent m0 sees [original] t,hidden",
      "before_agent m1 sees [changed by m0] t,extra",
      "before_agent m2 sees [changed by m0] t,extra",
  };
  // The state sizes are 1, then 1 + 2 = 3, then 3 + 2 = 5. The last round has no tool part because
  // its reply calls nothing. The innermost "run t" line also carries the mark set by m0.
  for (const auto& part : {round(1, {"tool> m0 t", "tool> m1 t", "tool> m2 t", "run t (set by m0)",
                                     "tool< m2 t", "tool< m1 t", "tool< m0 t"}),
                           round(3, {"unknown hidden"}), round(5, {})}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  for (const char* name : {"m0", "m1", "m2"}) expected.push_back(std::string("after_agent ") + name + " 6");
  // Compares the whole log, order included, so a missing, doubled or misplaced hook fails the
  // test.
  EXPECT_THAT(log.lines, ElementsAreArray(expected));

  const auto calls = model->calls();
  // The instruction reaches the model as the first message of its input, in the form m0 gave it.
  // The tool list likewise lacks "hidden" and has "extra" at the end.
  EXPECT_EQ(calls[0].input[0]->content, "changed by m0");
  EXPECT_THAT(tool_names(calls[0].tools), ElementsAre("t", "extra"));
}

// An approval-style gate: sees every call, refuses "danger" without running it.
class Gate : public Middleware {
 public:
  struct Seen {
    std::string name, id, args;
  };
  // Returns a copy made under the lock, so the caller can walk it while calls are still being
  // added.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // The call's data is copied into the endpoint and does not depend on the pointer later. A
  // refusal is returned as an ordinary result, not an error, so the model gets the text and the
  // run goes on.
  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                     const ToolCallContext* call) override {
    return [this, next, call = *call](const Context& ctx, std::string args,
                                      const ToolOptions& o) -> Result<std::string> {
      if (!allow(call, args)) return refusal(call);
      return next(ctx, std::move(args), o);
    };
  }
  // The same decision for tools that stream. The refusal becomes a stream of one chunk, so the
  // caller reads it like any other output. Without this override the calls to "tail" would be
  // missing from the record.
  Result<StreamableEndpoint> wrap_streamable_tool_call(const Context&, StreamableEndpoint next,
                                                       const ToolCallContext* call) override {
    return [this, next, call = *call](const Context& ctx, std::string args,
                                      const ToolOptions& o) -> Result<StreamReader<std::string>> {
      if (!allow(call, args)) return StreamReader<std::string>::from({refusal(call)});
      return next(ctx, std::move(args), o);
    };
  }

 private:
  static std::string refusal(const ToolCallContext& call) {
    return "tool \"" + call.name + "\" was rejected";
  }
  // The call is recorded before the decision, so refused calls show up in seen() too.
  bool allow(const ToolCallContext& call, const std::string& args) {
    std::lock_guard lock(mu_);
    seen_.push_back({call.name, call.call_id, args});
    return call.name != "danger";
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct PathArgs {
  std::string path;
};
// Defines the JSON conversions for PathArgs. With the default variant, a missing "path" leaves the
// field's default, an empty string, instead of throwing.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PathArgs, path)

TEST(Middleware, AnApprovalGateSeesEveryCallOfEveryTool) {
  // Atomic because the tool bodies may run on threads other than the test's.
  std::atomic<int> danger_runs = 0, tail_runs = 0;
  const std::vector<ToolField> fields = {{.name = "path", .type = "string", .required = true}};
  auto read = make_typed_tool<PathArgs>(
      "read", "", fields,
      [](const Context&, PathArgs a) -> Result<std::string> { return "text of " + a.path; });
  auto danger = FakeTool::invokable("danger", [&](const Context&, const std::string&) {
    ++danger_runs;
    return std::string("destroyed");
  });
  auto tail = make_typed_stream_tool<PathArgs>(
      "tail", "", fields, [&](const Context&, PathArgs a) -> Result<StreamReader<std::string>> {
        ++tail_runs;
        // Two chunks on purpose: for "b" the run has to join "end of " and "b" into one result,
        // "end of b".
        return StreamReader<std::string>::from({"end of ", a.path});
      });
  // Each round mixes tools of different kinds, and "danger" is asked for twice with different
  // arguments, so a refusal in one round must hold again in the next.
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "read", R"({"path":"a"})"), fake_call("c2", "danger", "{}"),
                       fake_call("c3", "tail", R"({"path":"b"})")}),
      FakeTurn::calls(
          {fake_call("c4", "tail", R"({"path":"c"})"), fake_call("c5", "danger", R"({"again":1})")}),
      FakeTurn::text("done"),
  });
  auto gate = std::make_shared<Gate>();
  auto agent =
      must_agent({.name = "a", .model = model, .tools = {read, danger, tail}, .middlewares = {gate}});

  Ran ran = run_to_end(agent, "go");

  ASSERT_EQ(ran.outcome.kind, RunOutcome::Kind::completed);
  std::vector<std::string> seen;
  for (const auto& s : gate->seen()) seen.push_back(s.id + " " + s.name + " " + s.args);
  // Exactly five entries in any order: each call passes the gate once, with its arguments
  // unchanged, but calls of one round may reach it in a different order from the model's.
  EXPECT_THAT(seen, UnorderedElementsAre(R"(c1 read {"path":"a"})", "c2 danger {}", R"(c3 tail {"path":"b"})",
                                         R"(c4 tail {"path":"c"})", R"(c5 danger {"again":1})"));
  EXPECT_EQ(danger_runs, 0);
  EXPECT_EQ(tail_runs, 2);
  std::vector<std::string> results;
  for (const auto& ev : ran.events) {
    if (ev.role == "tool") results.push_back(ev.message->tool_call_id + ": " + ev.message->content);
  }
  // Here the order counts. The results come out in the order the model made the calls, however the
  // calls were scheduled.
  EXPECT_THAT(results, ElementsAre("c1: text of a", "c2: tool \"danger\" was rejected", "c3: end of b",
                                   "c4: end of c", "c5: tool \"danger\" was rejected"));
}

}  // namespace
}  // namespace tessarune::framework
