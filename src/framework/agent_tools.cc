// The tool step of a run: the calls of one reply, concurrently, results in call order; calls that
// interrupt are kept with their interrupts, and the run stops on them once all calls finished.
#include <system_error>
#include <thread>

#include "base/text.h"
#include "framework/address.h"
#include "framework/agent_run.h"
#include "framework/catching.h"
#include "framework/run_scope.h"

namespace tessarune::framework::detail {

namespace {

MessagePtr tool_message(const ToolCall& call, std::string content) {
  return std::make_shared<Message>(Message{.role = std::string(kRoleTool),
                                           .content = std::move(content),
                                           .tool_call_id = call.id,
                                           .tool_name = call.function.name});
}

// The record of a call that returned an interrupt, and the leaves it reports.
CallRecord interrupted_call(const Context& ctx, const ToolCall& call, const Error& err,
                            std::vector<InterruptContext>& leaves) {
  CallRecord rec{.id = call.id, .name = call.function.name, .arguments = call.function.arguments};
  if (const RaisedInterrupt* raised = raised_interrupt(err)) {
    rec.interrupt_id = raised->id;
    rec.address = raised->address;
    rec.info = raised->info;
    rec.state = raised->state;
    rec.run = raised->run;
    if (raised->composite) {
      leaves.insert(leaves.end(), raised->leaves.begin(), raised->leaves.end());
      return rec;
    }
  } else {
    // An interrupt without its record (a bare ErrInterrupt): known by the call's own address.
    rec.address = address_of(with_address_segment(ctx, {call.id, "tool"}));
    rec.interrupt_id = interrupt_id(rec.address);
  }
  leaves.push_back({rec.interrupt_id, rec.address, rec.info});
  return rec;
}

}  // namespace

Result<void> AgentRun::run_tool_calls(const Context& ctx, const std::vector<ToolCall>& calls,
                                      const std::vector<CallRecord>* prior,
                                      const std::shared_ptr<const ResumeTargets>& targets) {
  // Tools that hand the conversation on (a skill fork with context) get it without the open reply.
  const Context base = with_run_messages(ctx, {state_.begin(), state_.end() - 1});
  std::vector<std::optional<Result<std::string>>> ran(calls.size());  // nullopt: kept from before
  std::vector<size_t> to_run;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!prior || !(*prior)[i].result) to_run.push_back(i);
  }
  auto run_one = [&](size_t i) {
    CallResume view;  // a fresh call: nothing from an outer call's view leaks into it
    if (prior) {
      const CallRecord& rec = (*prior)[i];
      view = {.was_interrupted = true,
              .id = rec.interrupt_id,
              .state = rec.state,
              .run = rec.run,
              .targets = targets};
    }
    const Context call_ctx = with_call_resume(base, std::move(view));
    ran[i] = call_catching("tool " + text::quote(calls[i].function.name),
                           [&] { return run_tool_call(call_ctx, calls[i]); });
  };
  if (to_run.size() == 1) {
    run_one(to_run[0]);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(to_run.size());
    for (size_t i : to_run) {
      try {
        threads.emplace_back(run_one, i);
      } catch (const std::system_error&) {
        run_one(i);  // no thread to be had: run it here rather than not at all
      }
    }
    for (auto& t : threads) t.join();
  }

  // The results of the calls that ran now are emitted now, also when the reply fails or stops on
  // interrupts; results kept from before were emitted in the run that produced them.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (ran[i] && *ran[i]) {
      emit_output(
          ctx, MessageVariant{.message = tool_message(calls[i], **ran[i]), .role = std::string(kRoleTool)});
    }
  }
  for (const auto& r : ran) {
    if (r && !*r && !is_interrupt(r->error())) return fail(r->error());
  }
  std::vector<CallRecord> records;
  std::vector<InterruptContext> leaves;
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (!ran[i]) {
      records.push_back((*prior)[i]);
    } else if (*ran[i]) {
      records.push_back({.id = call.id,
                         .name = call.function.name,
                         .arguments = call.function.arguments,
                         .result = **ran[i]});
    } else {
      records.push_back(interrupted_call(base, call, ran[i]->error(), leaves));
    }
  }
  if (!leaves.empty()) return stop_on_interrupts(std::move(records), std::move(leaves));
  for (size_t i = 0; i < calls.size(); ++i) state_.push_back(tool_message(calls[i], *records[i].result));
  return ok();
}

Result<void> AgentRun::stop_on_interrupts(std::vector<CallRecord> records,
                                          std::vector<InterruptContext> leaves) {
  RunState s{.agent = cfg_.name,
             .iterations = iterations_,
             .todos = todos_->get(),
             .messages = state_,
             .calls = std::move(records)};
  auto state = run_state_to_json(s);
  if (!state) return fail(wrapf(state.error(), "agent {}: keep the interrupted run", text::quote(cfg_.name)));
  interrupted_ =
      InterruptedRun{.agent = cfg_.name, .interrupts = std::move(leaves), .state = std::move(*state)};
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
