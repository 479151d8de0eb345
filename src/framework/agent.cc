#include "framework/agent.h"

#include <set>

#include "base/ids.h"
#include "base/text.h"
#include "framework/address.h"
#include "framework/agent_run.h"
#include "framework/callbacks.h"
#include "framework/catching.h"

namespace tessarune::framework {

const Error ErrWillRetry("model call will be retried");

Error will_retry(const Error& cause) {
  return Error::join(cause.message(), {ErrWillRetry, cause});
}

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
  auto [ctx, cancel] = with_cancel(caller);
  ctx = with_address_segment(ctx, {cfg_.name, "agent"});
  CallbackRun report(ctx, RunInfo{cfg_.name, "ChatModelAgent", "Agent"}, {.messages = input.messages});
  detail::AgentRun run(cfg_, chain_, events);
  run.state() = std::move(input.messages);
  auto done = detail::call_catching("agent " + text::quote(cfg_.name),
                                    [&] { return run.run(report.context(), input.streaming); });
  RunResult result{.error = std::nullopt, .messages = std::move(run.state())};
  if (!done) {
    // However the stop surfaced (a tool's or the model's error), a cancelled run reads as cancelled.
    result.error = ctx.done() ? context_error(ctx) : done.error();
    report.fail(*result.error);
  } else {
    report.end({.message = result.messages.empty() ? nullptr : result.messages.back()});
  }
  cancel();  // ends whatever the run started and left behind
  return result;
}

namespace detail {

Result<void> AgentRun::run(Context ctx, bool streaming) {
  ctx = TRY(start(std::move(ctx)));
  while (true) {
    if (ctx.done()) return fail(context_error(ctx));
    if (iterations_ >= cfg_.max_iterations) {
      return failf("agent {}: exceeded {} iterations", text::quote(cfg_.name), cfg_.max_iterations);
    }
    ++iterations_;
    Context round = ctx;
    ModelState ms{state_};
    for (const auto& mw : cfg_.middlewares) round = TRY(mw->before_model_rewrite_state(round, ms));
    state_ = std::move(ms.messages);
    state_.push_back(TRY(call_model(round, streaming)));
    ms.messages = state_;
    for (const auto& mw : cfg_.middlewares) round = TRY(mw->after_model_rewrite_state(round, ms));
    state_ = std::move(ms.messages);
    if (state_.empty() || !state_.back() || state_.back()->tool_calls.empty()) break;
    TRY(run_tool_calls(round, state_.back()->tool_calls));
  }
  const ModelState final_state{state_};
  for (const auto& mw : cfg_.middlewares) ctx = TRY(mw->after_agent(ctx, final_state));
  return ok();
}

Result<Context> AgentRun::start(Context ctx) {
  AgentRunContext rc{cfg_.instruction, cfg_.tools};
  for (const auto& mw : cfg_.middlewares) ctx = TRY(mw->before_agent(ctx, &rc));
  std::vector<ToolInfo> infos;
  for (const auto& tool : rc.tools) {
    if (!tool) continue;
    auto info = tool->info(ctx);
    if (!info) continue;  // a tool that cannot describe itself is not offered
    if (!tools_.emplace(info->name, tool).second) {
      return failf("agent {}: duplicate tool {}", text::quote(cfg_.name), text::quote(info->name));
    }
    infos.push_back(std::move(*info));
  }
  std::shared_ptr<ChatModel> model = TRY(cfg_.model->with_tools(std::move(infos)));
  for (auto it = cfg_.middlewares.rbegin(); it != cfg_.middlewares.rend(); ++it) {
    model = (*it)->wrap_model(ctx, std::move(model));
    if (!model) return failf("agent {}: a middleware gave no model", text::quote(cfg_.name));
  }
  model_ = std::move(model);
  instruction_ = std::move(rc.instruction);
  return ctx;
}

void AgentRun::emit_output(const Context& ctx, MessageVariant output) {
  // Nobody reading is no reason to stop: the run goes on and its events are dropped.
  events_.emit(ctx, AgentEvent{.agent_name = cfg_.name, .output = std::move(output)});
}

void CallIds::fill(ToolCall& call, int key) {
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    if (!call.id.empty()) call.id = it->second;
    return;
  }
  bool taken = call.id.empty();
  for (const auto& [k, id] : by_key_) taken = taken || id == call.id;
  if (taken) call.id = "call_" + new_uuid();
  by_key_.emplace(key, call.id);
}

}  // namespace detail
}  // namespace tessarune::framework
