// Agents, and the chat-model agent: the loop of model calls and tool calls.
//
// One run of a ChatModelAgent:
//   1. The run's context: a cancellable child of the caller's, at the caller's address plus
//      {agent name, "agent"}. Everything the run starts ends with it.
//   2. before_agent over the run's copy of {instruction, tools}; the tools whose info() answers are
//      bound to the model (with_tools), and the wrap_model chain wraps the result.
//   3. At most max_iterations model calls, each: before_model_rewrite_state; the call (input =
//      [system: instruction] + state), streamed when the input asks, retried per ModelRetry;
//      tool-call ids filled in; after_model_rewrite_state; a reply without tool calls completes the
//      run. Otherwise, once the reply is kept (with_replies_kept), the calls run concurrently, each through
//      the ToolCallChain (a name the run does not offer goes to unknown_tools, outside the chain), and their
//      results are appended and emitted in call order once all finished. A failed call fails the run.
//   4. after_agent.
// A call that returns an interrupt (interrupt.h) does not fail the run: once every call of the
// reply finished, the run stops with its interrupts and the state it resumes from. A resumed run
// starts again with before_agent, runs only the interrupted calls again (with what they need to know
// in their context), emits only their results, and goes on.
// Cancellation of the context is checked before every model call and ends waits, streams and retry
// pauses; a run that stopped for it fails with an error that `is` ErrCanceled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/interrupt.h"
#include "framework/middleware.h"
#include "framework/model.h"

namespace tessarune::framework {

namespace detail {
class AgentRun;
}

struct AgentInput {
  std::vector<MessagePtr> messages;
  bool streaming = true;
};

// Where an interrupted run goes on: the state of its InterruptedRun and the data for its interrupts.
struct ResumeInput {
  json::Ordered state;
  ResumeTargets targets;
  bool streaming = true;
};

struct RunResult {
  // none: the run completed; an interrupt (interrupted_run_error): it stopped on interrupts.
  std::optional<Error> error;
  std::vector<MessagePtr> messages;  // the run's state at its end: input and produced messages
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  // One run on the calling thread. Emits the run's output and will-retry events, never a final
  // error: whoever started the run reports the result (run.h).
  virtual RunResult run(const Context& ctx, AgentInput input, const AgentEventEmitter& events) const = 0;
  // The same for a run that stopped on interrupts; a state of another agent fails.
  virtual RunResult resume(const Context& ctx, ResumeInput input, const AgentEventEmitter& events) const = 0;
};

// The identity of an error event (or an event stream's final error) that announces a retried
// model call; its text is the failure's, and it carries the wait before the next attempt when one
// is known.
extern const Error ErrWillRetry;
Error will_retry(const Error& cause, std::optional<Duration> wait = std::nullopt);
// The wait a will-retry notice announces; nullopt for any other error, or when it names none.
std::optional<Duration> retry_wait(const Error& notice);

// The identity of the error of a run that a turn loop preempted after its tool calls; the error
// also `is` ErrCanceled, so the turn reads as stopped.
extern const Error ErrPreempted;  // "preempted"

struct ModelRetry {
  int max_retries = 0;
  std::function<bool(const Context&, const Error&)> retryable;  // empty: no retries
  // The wait a failure asks for before the next attempt (an endpoint's Retry-After), at most
  // kMaxRetryWait; nullopt, or no function, waits 1 s, doubling, at most 10 s.
  std::function<std::optional<Duration>(const Error&)> wait_of;
};

inline constexpr Duration kMaxRetryWait = std::chrono::seconds(60);

// Answers a call of a tool the run does not offer; its text is the call's result.
using UnknownToolHandler =
    std::function<Result<std::string>(const Context&, const std::string& name, const std::string& args)>;

inline constexpr int kDefaultMaxIterations = 50;

struct ChatModelAgentConfig {
  std::string name;
  std::string description;
  std::string instruction;
  std::shared_ptr<ChatModel> model;
  std::vector<std::shared_ptr<const Tool>> tools;
  int max_iterations = 0;  // model calls per run; 0 or less: kDefaultMaxIterations
  ModelRetry model_retry;
  UnknownToolHandler unknown_tools;  // empty: a call of an unknown tool fails the run
  // The output and will-retry events of agents that this agent's tools run (task, skill forks)
  // join this run's events under their own names.
  bool tools_internal_events = false;
  std::vector<std::shared_ptr<Middleware>> middlewares;
};

class ChatModelAgent final : public Agent {
 public:
  const std::string& name() const override { return cfg_.name; }
  const std::string& description() const override { return cfg_.description; }
  RunResult run(const Context& ctx, AgentInput input, const AgentEventEmitter& events) const override;
  RunResult resume(const Context& ctx, ResumeInput input, const AgentEventEmitter& events) const override;

 private:
  RunResult run_with(const Context& caller, std::vector<MessagePtr> input, const AgentEventEmitter& events,
                     const std::function<Result<void>(detail::AgentRun&, const Context&)>& body) const;
  friend Result<std::shared_ptr<ChatModelAgent>> new_chat_model_agent(const Context&, ChatModelAgentConfig);
  explicit ChatModelAgent(ChatModelAgentConfig cfg);
  ChatModelAgentConfig cfg_;
  ToolCallChain chain_;
};

// Refuses a missing model, a missing tool or middleware, and two tools of one name.
Result<std::shared_ptr<ChatModelAgent>> new_chat_model_agent(const Context& ctx, ChatModelAgentConfig cfg);

}  // namespace tessarune::framework
