// A tool that runs another one inside its own call, to change what that call returns (a cap on
// the result's size). Only the decorator passes the middleware chain, once, as the call: the inner
// tool runs as part of it, neither wrapped nor reported a second time, and is reachable only
// through the decorator.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/tool.h"

namespace tessarune::framework {

class InvokableDecorator : public Tool {
 public:
  // inner must be invokable; a streamable one fails every call with "tool is not invokable".
  explicit InvokableDecorator(std::shared_ptr<const Tool> inner) : inner_(std::move(inner)) {}

  // The inner tool's description, unchanged.
  Result<ToolInfo> info(const Context& ctx) const override { return inner_->info(ctx); }
  ToolKind kind() const override { return ToolKind::invokable; }

 protected:
  Result<std::string> invoke_inner(const Context& ctx, std::string args, const ToolOptions& opts) const {
    return inner_->invoke(ctx, std::move(args), opts);
  }

 private:
  std::shared_ptr<const Tool> inner_;
};

}  // namespace tessarune::framework
