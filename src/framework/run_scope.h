// Internal: what an agent run offers the tool calls and middlewares inside it through the context:
// its name, its emitter, how it streams, its todo list, its messages so far, and the preemption flag
// of the turn.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "framework/events.h"
#include "framework/todos.h"

namespace tessarune::framework::detail {

struct RunScope {
  std::string agent;
  AgentEventEmitter emitter;
  bool streaming = true;
  bool internal_events = false;  // nested runs' events go to this run's emitter
  std::shared_ptr<TodoList> todos;
};

Context with_run_scope(const Context& ctx, std::shared_ptr<const RunScope> scope);
// The innermost run's scope, or nullptr outside any run.
const RunScope* run_scope(const Context& ctx);

// The run's messages before the reply whose calls are running.
Context with_run_messages(const Context& ctx, std::vector<MessagePtr> messages);
const std::vector<MessagePtr>* run_messages(const Context& ctx);

// The flag a turn loop raises to stop its agent after the current round of tool calls.
using PreemptFlag = std::shared_ptr<std::atomic<bool>>;
Context with_preemption(const Context& ctx, PreemptFlag flag);
bool preempted(const Context& ctx);

}  // namespace tessarune::framework::detail
