// Middleware: hooks around an agent run, its model calls and its tool calls.
//
// An agent holds an ordered list. Hooks that see or change state run in list order, each seeing
// what the earlier ones changed; wrappers nest with the first middleware outermost. Middlewares
// are shared by concurrent runs: per-run state belongs in the context, never in the middleware.
//
//   hook                        when                              may change
//   before_agent                start of every run                the run's context, instruction, tools
//   wrap_model                  once per run, over the bound model the model object
//   before_model_rewrite_state  before each model call            the message list; that round's context
//   after_model_rewrite_state   after each model call (reply in)  the message list; the calls run are
//                                                                 those of its last message
//   wrap_*_tool_call            each tool call                    call next with other arguments, answer
//                                                                 without next, or fail the call
//   after_agent                 end of a completed run            nothing the agent reads
//
// A round's context flows from before_model_rewrite_state through the model call and
// after_model_rewrite_state to that round's tool calls. Replace a state's list, never the records in
// it: messages are shared. Pointer arguments may be null when a caller has nothing to give.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/model.h"
#include "framework/tool.h"

namespace tessarune::framework {

// The run's own copy of what the agent offers; before_agent may change both.
struct AgentRunContext {
  std::string instruction;
  std::vector<std::shared_ptr<const Tool>> tools;
};

// The conversation of a run: input and produced messages, without the instruction.
struct ModelState {
  std::vector<MessagePtr> messages;
};

struct ToolCallContext {
  std::string name;
  std::string call_id;
};

// Every hook passes its input through unchanged; override the ones you need.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual Result<Context> before_agent(const Context& ctx, AgentRunContext*) { return ctx; }
  virtual Result<Context> after_agent(const Context& ctx, const ModelState&) { return ctx; }
  virtual Result<Context> before_model_rewrite_state(const Context& ctx, ModelState&) { return ctx; }
  virtual Result<Context> after_model_rewrite_state(const Context& ctx, ModelState&) { return ctx; }
  virtual std::shared_ptr<ChatModel> wrap_model(const Context&, std::shared_ptr<ChatModel> model) {
    return model;
  }
  virtual Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                             const ToolCallContext*) {
    return next;
  }
  virtual Result<StreamableEndpoint> wrap_streamable_tool_call(const Context&, StreamableEndpoint next,
                                                               const ToolCallContext*) {
    return next;
  }
};

// The one way a tool runs: per call, mw[0] wraps mw[1] ... wraps the tool's own run form, with that
// call's ToolCallContext. A streamed result is read to its end and joined into the result text. A
// wrapper's error, the tool's error and a stream's final error are the call's error; an exception
// thrown inside becomes one too.
class ToolCallChain {
 public:
  explicit ToolCallChain(std::vector<std::shared_ptr<Middleware>> middlewares = {});

  Result<std::string> call(const Context& ctx, const Tool& tool, const ToolCallContext& call,
                           std::string args) const;

 private:
  Result<std::string> call_invokable(const Context& ctx, const Tool& tool, const ToolCallContext& call,
                                     std::string args) const;
  Result<std::string> call_streamable(const Context& ctx, const Tool& tool, const ToolCallContext& call,
                                      std::string args) const;

  std::vector<std::shared_ptr<Middleware>> middlewares_;
};

}  // namespace tessarune::framework
