/*
 * Checks an agent's configuration and drives its runs. Fresh and resumed runs share one wrapper
 * that derives a cancellable context, reports to callbacks and turns the outcome into a RunResult.
 * Inside it, start prepares tools, model and instruction before the model is called; the loop then
 * alternates model replies and tool rounds over one message list, which middlewares may rewrite
 * around each call. Interrupts leave by a normal return with a record set, while cancellation,
 * preemption and failures leave as errors.
 */
#include "framework/agent.h"

#include <set>

#include "base/ids.h"
#include "base/text.h"
#include "framework/address.h"
#include "framework/agent_run.h"
#include "framework/callbacks.h"
#include "framework/catching.h"
#include "framework/run_scope.h"

namespace tessarune::framework {

const Error ErrWillRetry("model call will be retried");
const Error ErrPreempted("preempted");

namespace {

struct RetryWait {
  Duration wait;
};

}  // namespace

Error will_retry(const Error& cause, std::optional<Duration> wait) {
  // Joined so that `is` finds both the retry marker and the cause, while the text stays the
  // failure's own.
  Error notice = Error::join(cause.message(), {ErrWillRetry, cause});
  if (!wait) return notice;
  return Error::typed(RetryWait{*wait}, cause.message(), notice);
}

std::optional<Duration> retry_wait(const Error& notice) {
  const RetryWait* w = is(notice, ErrWillRetry) ? as<RetryWait>(notice) : nullptr;
  if (w == nullptr) return std::nullopt;
  return w->wait;
}

// chain_ reads cfg_.middlewares, not the moved-from parameter, so cfg_ has to stay declared before
// chain_.
ChatModelAgent::ChatModelAgent(ChatModelAgentConfig cfg) : cfg_(std::move(cfg)), chain_(cfg_.middlewares) {
  if (cfg_.max_iterations <= 0) cfg_.max_iterations = kDefaultMaxIterations;
}

Result<std::shared_ptr<ChatModelAgent>> new_chat_model_agent(const Context& ctx, ChatModelAgentConfig cfg) {
  const std::string agent = text::quote(cfg.name);
  if (!cfg.model) return failf("agent {}: no chat model", agent);
  std::set<std::string> names;
  for (size_t i = 0; i < cfg.tools.size(); ++i) {
    if (!cfg.tools[i]) return failf("agent {}: tool {} is missing", agent, i);
    auto info = cfg.tools[i]->info(ctx);
    // A tool whose info fails passes here; start leaves it out of the run if it still fails then.
    if (info && !names.insert(info->name).second) {
      return failf("agent {}: duplicate tool {}", agent, text::quote(info->name));
    }
  }
  for (size_t i = 0; i < cfg.middlewares.size(); ++i) {
    if (!cfg.middlewares[i]) return failf("agent {}: middleware {} is missing", agent, i);
  }
  return std::shared_ptr<ChatModelAgent>(new ChatModelAgent(std::move(cfg)));
}

RunResult ChatModelAgent::run(const Context& caller, AgentInput input,
                              const AgentEventEmitter& events) const {
  const bool streaming = input.streaming;
  return run_with(caller, std::move(input.messages), events,
                  [&](detail::AgentRun& run, const Context& ctx) { return run.run(ctx, streaming); });
}

RunResult ChatModelAgent::resume(const Context& caller, ResumeInput input,
                                 const AgentEventEmitter& events) const {
  auto from = detail::run_state_from_json(input.state);
  if (!from) return {.error = wrapf(from.error(), "agent {}: resume", text::quote(cfg_.name))};
  auto targets = std::make_shared<const ResumeTargets>(std::move(input.targets));
  // A copy, because the body moves from away later; it also remains the result's messages when
  // resume refuses the state before taking it over.
  std::vector<MessagePtr> messages = from->messages;
  return run_with(caller, std::move(messages), events, [&](detail::AgentRun& run, const Context& ctx) {
    return run.resume(ctx, input.streaming, std::move(*from), targets);
  });
}

RunResult ChatModelAgent::run_with(
    const Context& caller, std::vector<MessagePtr> input, const AgentEventEmitter& events,
    const std::function<Result<void>(detail::AgentRun&, const Context&)>& body) const {
  auto [ctx, cancel] = with_cancel(caller);
  ctx = with_address_segment(ctx, {cfg_.name, "agent"});
  CallbackRun report(ctx, RunInfo{cfg_.name, "ChatModelAgent", "Agent"}, {.messages = input});
  detail::AgentRun run(cfg_, chain_, events);
  run.state() = std::move(input);
  auto done =
      detail::call_catching("agent " + text::quote(cfg_.name), [&] { return body(run, report.context()); });
  RunResult result{.error = std::nullopt, .messages = std::move(run.state())};
  if (!done) {
    // However the stop surfaced (a tool's or the model's error), a cancelled run reads as cancelled.
    result.error = ctx.done() ? context_error(ctx) : done.error();
    report.fail(*result.error);
  } else {
    // An interrupted body returned without error, so callbacks see a normal end while the caller
    // gets the interrupt as its error.
    if (run.interrupted()) result.error = interrupted_run_error(*run.interrupted());
    report.end({.message = result.messages.empty() ? nullptr : result.messages.back()});
  }
  cancel();  // ends whatever the run started and left behind
  return result;
}

namespace detail {

Result<void> AgentRun::run(Context ctx, bool streaming) {
  ctx = TRY(start(std::move(ctx), streaming));
  return loop(ctx, streaming);
}

Result<void> AgentRun::resume(Context ctx, bool streaming, RunState from,
                              std::shared_ptr<const ResumeTargets> targets) {
  const std::string agent = text::quote(cfg_.name);
  if (from.agent != cfg_.name) {
    return failf("agent {}: cannot resume the run of agent {}", agent, text::quote(from.agent));
  }
  state_ = std::move(from.messages);
  // The count carries over, so the limit spans the interruption: 3 calls before it and a limit of
  // 50 leave 47.
  iterations_ = from.iterations;
  todos_->set(std::move(from.todos));
  ctx = TRY(start(std::move(ctx), streaming));
  // The last message must be the reply that was interrupted, with one record per call; a mismatch
  // in number or an empty list is refused.
  const bool open = !state_.empty() && state_.back() &&
                    state_.back()->tool_calls.size() == from.calls.size() && !from.calls.empty();
  if (!open) return failf("agent {}: the run to resume has no open tool calls", agent);
  const std::vector<ToolCall> calls = state_.back()->tool_calls;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].id != from.calls[i].id) {
      return failf("agent {}: the run to resume lost track of call {}", agent, text::quote(from.calls[i].id));
    }
  }
  TRY(run_tool_calls(ctx, calls, &from.calls, targets));
  if (interrupted_) return ok();
  TRY(check_preempted(ctx));
  return loop(ctx, streaming);
}

Result<void> AgentRun::loop(const Context& ctx, bool streaming) {
  while (true) {
    if (ctx.done()) return fail(context_error(ctx));
    // Checked before counting: with a limit of 2, two replies that both ask for tools make the
    // third round fail before its model call.
    if (iterations_ >= cfg_.max_iterations) {
      return failf("agent {}: exceeded {} iterations", text::quote(cfg_.name), cfg_.max_iterations);
    }
    ++iterations_;
    // Each round starts again from ctx, so context values that middlewares add in one round don't
    // pile up in the next.
    Context round = ctx;
    ModelState ms{state_};
    for (const auto& mw : cfg_.middlewares) round = TRY(mw->before_model_rewrite_state(round, ms));
    state_ = std::move(ms.messages);
    state_.push_back(TRY(call_model(round, streaming)));
    // Middlewares now see the state with the reply in it; state_ takes their version only once all
    // of them succeeded.
    ms.messages = state_;
    for (const auto& mw : cfg_.middlewares) round = TRY(mw->after_model_rewrite_state(round, ms));
    state_ = std::move(ms.messages);
    // Judged after the rewrite: a middleware that removes the reply's tool calls, or empties the
    // state, ends the loop here.
    if (state_.empty() || !state_.back() || state_.back()->tool_calls.empty()) break;
    TRY(await_reply_kept(round));
    TRY(run_tool_calls(round, state_.back()->tool_calls, nullptr, nullptr));
    if (interrupted_) return ok();
    TRY(check_preempted(ctx));
  }
  const ModelState final_state{state_};
  Context end = ctx;
  for (const auto& mw : cfg_.middlewares) end = TRY(mw->after_agent(end, final_state));
  return ok();
}

Result<void> AgentRun::check_preempted(const Context& ctx) const {
  // Only the run a turn started stops; nested runs finish and their caller stops after its round.
  if (address_of(ctx).size() != 1 || !preempted(ctx)) return ok();
  return fail(Error::join(fmt::format("agent {}: preempted after its tool calls", text::quote(cfg_.name)),
                          {ErrPreempted, ErrCanceled}));
}

Result<Context> AgentRun::start(Context ctx, bool streaming) {
  // The scope goes into the context first, so that before_agent already runs with it.
  ctx = with_run_scope(
      ctx, std::make_shared<const RunScope>(RunScope{.agent = cfg_.name,
                                                     .emitter = events_,
                                                     .streaming = streaming,
                                                     .internal_events = cfg_.tools_internal_events,
                                                     .todos = todos_}));
  AgentRunContext rc{cfg_.instruction, cfg_.tools};
  for (const auto& mw : cfg_.middlewares) ctx = TRY(mw->before_agent(ctx, &rc));
  std::vector<ToolInfo> infos;
  for (const auto& tool : rc.tools) {
    if (!tool) continue;
    auto info = tool->info(ctx);
    if (!info) continue;  // a tool that cannot describe itself is not offered
    // Checked again because before_agent may have added tools that the check at construction did
    // not see.
    if (!tools_.emplace(info->name, tool).second) {
      return failf("agent {}: duplicate tool {}", text::quote(cfg_.name), text::quote(info->name));
    }
    infos.push_back(std::move(*info));
  }
  std::shared_ptr<ChatModel> model = TRY(cfg_.model->with_tools(std::move(infos)));
  // Wrapped from last to first, so the first middleware ends up outermost: [A, B] gives A around B
  // around the bound model.
  for (auto it = cfg_.middlewares.rbegin(); it != cfg_.middlewares.rend(); ++it) {
    model = (*it)->wrap_model(ctx, std::move(model));
    if (!model) return failf("agent {}: a middleware gave no model", text::quote(cfg_.name));
  }
  model_ = std::move(model);
  instruction_ = std::move(rc.instruction);
  return ctx;
}

AgentEvent AgentRun::output_event(const Context& ctx, MessageVariant output) const {
  return AgentEvent{.agent_name = cfg_.name, .address = address_of(ctx), .output = std::move(output)};
}

void AgentRun::emit_output(const Context& ctx, MessageVariant output) {
  // Nobody reading is no reason to stop: the run goes on and its events are dropped.
  events_.emit(ctx, output_event(ctx, std::move(output)));
}

namespace {

// Closes its signal when the last copy of the event that holds it goes.
struct ReleasedOnDrop {
  Signal released;
  ~ReleasedOnDrop() { released.close(); }
};

}  // namespace

void AgentRun::emit_reply(const Context& ctx, MessageVariant output) {
  AgentEvent event = output_event(ctx, std::move(output));
  // Clears the previous reply's signal, so a reply that isn't held does not make the run wait on
  // an old one.
  reply_kept_.reset();
  if (replies_kept(ctx)) {
    auto hold = std::make_shared<ReleasedOnDrop>();
    // The run keeps the signal alone; keeping the hold too would stop the signal from closing, and
    // await_reply_kept would wait until ctx ended.
    reply_kept_ = hold->released;
    event.hold = std::move(hold);
  }
  events_.emit(ctx, std::move(event));
}

Result<void> AgentRun::await_reply_kept(const Context& ctx) const {
  if (!reply_kept_ || reply_kept_->wait(ctx)) return ok();
  return fail(context_error(ctx));
}

void CallIds::fill(ToolCall& call, int key) {
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    // The id chosen for the key's first piece wins over later ones; a piece without an id stays
    // without.
    if (!call.id.empty()) call.id = it->second;
    return;
  }
  bool taken = call.id.empty();
  // With key 0 holding id a, a first piece for key 1 that also says a gets a fresh id, and its
  // later pieces that say a are renamed to match.
  for (const auto& [k, id] : by_key_) taken = taken || id == call.id;
  if (taken) call.id = "call_" + new_uuid();
  by_key_.emplace(key, call.id);
}

}  // namespace detail
}  // namespace tessarune::framework
