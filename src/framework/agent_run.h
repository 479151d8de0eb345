// Internal: the state and steps of one ChatModelAgent run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "framework/agent.h"
#include "framework/run_state.h"
#include "framework/todos.h"

namespace tessarune::framework::detail {

class AgentRun {
 public:
  AgentRun(const ChatModelAgentConfig& cfg, const ToolCallChain& chain, const AgentEventEmitter& events)
      : cfg_(cfg), chain_(chain), events_(events) {}

  // The steps after the run's context was made; ctx is that context. A run that stopped on
  // interrupts returns without error and holds them in interrupted().
  Result<void> run(Context ctx, bool streaming);
  Result<void> resume(Context ctx, bool streaming, RunState from,
                      std::shared_ptr<const ResumeTargets> targets);
  std::vector<MessagePtr>& state() { return state_; }
  const std::optional<InterruptedRun>& interrupted() const { return interrupted_; }

 private:
  // What one model call gave, and the event stream it left open when it failed midway.
  struct ModelAttempt {
    Result<MessagePtr> reply;
    bool midway = false;
    StreamWriter<MessagePtr> event_stream;
  };

  Result<Context> start(Context ctx, bool streaming);
  Result<void> loop(const Context& ctx, bool streaming);
  Result<void> check_preempted(const Context& ctx) const;
  Result<MessagePtr> call_model(const Context& ctx, bool streaming);
  ModelAttempt generate_reply(const Context& ctx, std::span<const MessagePtr> input);
  ModelAttempt stream_reply(const Context& ctx, std::span<const MessagePtr> input);
  // prior: the records of a resumed reply (completed calls keep their result, interrupted ones run
  // again with their resume view); null for a fresh reply.
  Result<void> run_tool_calls(const Context& ctx, const std::vector<ToolCall>& calls,
                              const std::vector<CallRecord>* prior,
                              const std::shared_ptr<const ResumeTargets>& targets);
  Result<void> stop_on_interrupts(std::vector<CallRecord> records, std::vector<InterruptContext> leaves);
  Result<std::string> run_tool_call(const Context& ctx, const ToolCall& call);
  AgentEvent output_event(const Context& ctx, MessageVariant output) const;
  void emit_output(const Context& ctx, MessageVariant output);
  // A model reply's output event; held (AgentEvent::hold) when the run keeps its replies.
  void emit_reply(const Context& ctx, MessageVariant output);
  // Until the last reply's event is gone, or ctx ends.
  Result<void> await_reply_kept(const Context& ctx) const;

  const ChatModelAgentConfig& cfg_;
  const ToolCallChain& chain_;
  const AgentEventEmitter& events_;
  std::string instruction_;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;  // what the model was offered, by name
  std::shared_ptr<ChatModel> model_;                          // bound and wrapped
  std::vector<MessagePtr> state_;
  int iterations_ = 0;
  std::shared_ptr<TodoList> todos_ = std::make_shared<TodoList>();
  std::optional<InterruptedRun> interrupted_;
  std::optional<Signal> reply_kept_;  // closed once the last reply's held event is gone
};

// Gives a tool call an id when it has none or shares one with another call of the same reply, so
// events, the joined reply and the tool messages name each call alike.
class CallIds {
 public:
  // key: the call's index in a stream (absent = 0), or its position in a whole reply.
  void fill(ToolCall& call, int key);

 private:
  std::map<int, std::string> by_key_;
};

}  // namespace tessarune::framework::detail
