// The three middlewares every tool call of an agent passes through, besides the call guard and the
// tool-error middleware:
//
//   filterMiddleware    at each run's start, cuts the tool list to what the agent's table lets it
//                       see (and records what it was handed);
//   approvalMiddleware  wraps each call of an "ask"-tier tool: runs it when the request's
//                       authorization mode waives approval, else stops the turn with an approval
//                       interrupt and, on resume, runs or refuses it by the user's decision;
//   unknownToolScope    remembers the run's tool names, so that UnknownToolsReply can list them
//                       to a model that called a tool the run does not offer.
//
// None keeps state between calls: the mode, round root and workspace come from the call's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "build/mcp_names.h"
#include "build/policy.h"
#include "framework/middleware.h"
#include "fsx/fsx.h"

namespace tessarune::build {

// What the "trusted" mode lets through without a question, per node.
struct scope {
  std::shared_ptr<const fsx::Local> local;  // none: an empty scope, which trusts nothing
  std::string configRoot;                   // empty without a configuration service
  NameSet trustedWriters;                   // exposed MCP names from the `writes:` lists

  // An MCP writer with any arguments; config_write on a "path" inside the configuration root;
  // write_file and edit_file on a "file_path" inside one of roots(). Nothing else.
  bool trusted(const Context& ctx, std::string_view tool, std::string_view args) const;
  // The round root, the session workspace and the configuration root, each when not empty.
  std::vector<std::string> roots(const Context& ctx) const;
};

// The trimmed string under key when args is a JSON object holding one there, else empty.
std::string pathArgument(std::string_view args, std::string_view key);

class filterMiddleware final : public framework::Middleware {
 public:
  explicit filterMiddleware(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  // Replaces the run's tool list only when a tool was dropped.
  Result<Context> before_agent(const Context& ctx, framework::AgentRunContext* run) override;

 private:
  std::shared_ptr<Table> table_;
};

class approvalMiddleware final : public framework::Middleware {
 public:
  approvalMiddleware(std::shared_ptr<const Policy> policy, build::scope scope)
      : policy_(std::move(policy)), scope_(std::move(scope)) {}

  // "allow"-tier tools pass unwrapped; a refusal of the streamed form is a one-chunk stream.
  Result<framework::InvokableEndpoint> wrap_invokable_tool_call(
      const Context& ctx, framework::InvokableEndpoint next, const framework::ToolCallContext* call) override;
  Result<framework::StreamableEndpoint> wrap_streamable_tool_call(
      const Context& ctx, framework::StreamableEndpoint next,
      const framework::ToolCallContext* call) override;

  // "full" waives every call, "trusted" those the scope trusts, any other mode none.
  bool waived(const Context& ctx, std::string_view tool, std::string_view args) const;

  struct Verdict {
    std::string refusal;  // the call's result when it does not run
    std::string args;     // what it runs with: the arguments the user saw
    bool run = false;
  };
  // A first call interrupts (info: ApprovalInfo, state: the arguments); a resumed call that the
  // resume does not name interrupts again under the same id; a named one without a decision fails;
  // an approved one runs with the stored arguments; a rejected one is refused.
  Result<Verdict> decide(const Context& ctx, const std::string& tool, const std::string& args) const;

 private:
  template <class Endpoint, class Refuse>
  Endpoint gated(Endpoint next, std::string tool, Refuse refuse) const;

  std::shared_ptr<const Policy> policy_;
  build::scope scope_;
};

class unknownToolScope final : public framework::Middleware {
 public:
  // The returned context carries toolNamesOf(run->tools) for the run's calls.
  Result<Context> before_agent(const Context& ctx, framework::AgentRunContext* run) override;
};

// The names of the tools whose info() answers, ascending.
std::vector<std::string> toolNamesOf(const std::vector<ToolPtr>& tools);

// The agent's answer to a call of a tool its run does not offer: a text naming the tools it does
// offer (from unknownToolScope). Never fails.
Result<std::string> UnknownToolsReply(const Context& ctx, const std::string& tool, const std::string& args);

}  // namespace tessarune::build
