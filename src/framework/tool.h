// A tool an agent can call: its description for the model and one of two run forms.
//
// A tool is invokable (argument JSON text in, text out) or streamable (argument text in, a stream
// of texts out, joined in order into the tool's result). There is no other run form, and only
// ToolCallChain (middleware.h) calls them: every call passes the agent's middleware chain, so the
// call guard and the approval gate see every call of every tool. Tools are built once, shared by
// concurrent runs, and must not change after construction.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "framework/model.h"  // ToolInfo

namespace tessarune::framework {

enum class ToolKind { invokable, streamable };

// Per-call options; empty for now, kept so endpoints need not change when one is added.
struct ToolOptions {};

using InvokableEndpoint =
    std::function<Result<std::string>(const Context&, std::string args, const ToolOptions&)>;
using StreamableEndpoint =
    std::function<Result<StreamReader<std::string>>(const Context&, std::string args, const ToolOptions&)>;

class Tool {
 public:
  virtual ~Tool() = default;
  // May fail (a broken remote server); the agent then leaves the tool out of the model's list.
  virtual Result<ToolInfo> info(const Context& ctx) const = 0;
  virtual ToolKind kind() const = 0;

 private:
  friend class ToolCallChain;
  friend class InvokableDecorator;  // runs its inner tool inside its own call (decorator.h)
  // Override the form that kind() names; the other one is never called.
  virtual Result<std::string> invoke(const Context& ctx, std::string args, const ToolOptions& opts) const;
  virtual Result<StreamReader<std::string>> stream(const Context& ctx, std::string args,
                                                   const ToolOptions& opts) const;
};

}  // namespace tessarune::framework
