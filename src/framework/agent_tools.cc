// The tool step of a run: the calls of one reply, concurrently, results in call order.
#include <system_error>
#include <thread>

#include "base/text.h"
#include "framework/address.h"
#include "framework/agent_run.h"
#include "framework/catching.h"

namespace tessarune::framework::detail {

Result<void> AgentRun::run_tool_calls(const Context& ctx, const std::vector<ToolCall>& calls) {
  std::vector<Result<std::string>> results(calls.size());
  auto run_one = [&](size_t i) {
    results[i] = call_catching("tool " + text::quote(calls[i].function.name),
                               [&] { return run_tool_call(ctx, calls[i]); });
  };
  if (calls.size() == 1) {
    run_one(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      try {
        threads.emplace_back(run_one, i);
      } catch (const std::system_error&) {
        run_one(i);  // no thread to be had: run it here rather than not at all
      }
    }
    for (auto& t : threads) t.join();
  }
  std::optional<Error> failed;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!results[i]) {
      if (!failed) failed = results[i].error();
      continue;
    }
    auto msg = std::make_shared<Message>(Message{.role = std::string(kRoleTool),
                                                 .content = std::move(*results[i]),
                                                 .tool_call_id = calls[i].id,
                                                 .tool_name = calls[i].function.name});
    state_.push_back(msg);
    emit_output(ctx,
                MessageVariant{.message = std::make_shared<Message>(*msg), .role = std::string(kRoleTool)});
  }
  if (failed) return fail(*failed);
  return ok();
}

Result<std::string> AgentRun::run_tool_call(const Context& ctx, const ToolCall& call) {
  const Context call_ctx = with_address_segment(ctx, {call.id, "tool"});
  const std::string& name = call.function.name;
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    // Nothing runs, so no middleware (the approval gate among them) is asked.
    if (!cfg_.unknown_tools) return failf("tool {} not found", text::quote(name));
    return cfg_.unknown_tools(call_ctx, name, call.function.arguments);
  }
  return chain_.call(call_ctx, *it->second, ToolCallContext{name, call.id}, call.function.arguments);
}

}  // namespace tessarune::framework::detail
