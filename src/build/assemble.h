// Node assembly: every agent is the framework's deep agent over the snapshot's file backend and
// built-in tools, with a middleware chain. The chains, first middleware outermost:
//
//   #  entry agent                        sub-agent node
//   1  skill middleware (with skills)     -
//   2  call guard                         call guard
//   3  tool filter: its snapshot table    tool filter: a table of its own
//   4  approval gate: policy and scope    the same
//   5  depth guard                        depth guard
//   6  unknown-tool scope                 unknown-tool scope
//   7  tool-error middleware              tool-error middleware
//   8  -                                  round block (when the builder has one)
//   9  compaction (when its threshold applies)
//
// Every node of one entry agent starts from the entry agent's base configuration (tools, backend,
// model retry, unknown-tool handler, internal events) and shares its trusted scope.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "build/builder.h"
#include "build/gate.h"
#include "build/policy.h"
#include "build/snapshot.h"
#include "framework/agent.h"
#include "framework/deep_agent.h"
#include "framework/middleware.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// What buildNode needs to build one node.
struct nodeEnv {
  framework::DeepAgentConfig base;                      // what the node starts from
  const decl::SubAgentSpec* spec = nullptr;             // may be none
  std::shared_ptr<Table> table;                         // the entry agent's snapshot table; none for others
  int64_t depth = 0;                                    // 0 for the entry agent
  bool root = false;                                    // the entry agent
  std::shared_ptr<const framework::FsBackend> backend;  // what the entry agent reads skills through
  build::scope scope;                                   // the entry agent's trusted scope
  std::shared_ptr<framework::ChatModel> model;          // replaces the node's own model choice when set
};

// Makes every node; tests replace it.
using deepAgentFn =
    std::function<Result<std::shared_ptr<framework::Agent>>(const Context&, framework::DeepAgentConfig)>;
extern deepAgentFn newDeepAgent;

// The local file backend, the configuration root and the MCP tools the `writes:` lists name.
build::scope trustedScope(const snapshot& snap, const heavyDeps& heavy);

// Rows 2 to 7 over table.
std::vector<std::shared_ptr<framework::Middleware>> toolChain(std::shared_ptr<Table> table,
                                                              std::shared_ptr<const Policy> policy,
                                                              int64_t maxDepth, const build::scope& scope);
// Rows 2 to 7 of a sub-agent node, over a new table of spec's tools and MCP servers.
std::vector<std::shared_ptr<framework::Middleware>> subHandlers(std::shared_ptr<const Policy> policy,
                                                                int64_t maxDepth, const build::scope& scope,
                                                                const decl::SubAgentSpec& spec);

// The agent depth the context carries (0 when none): how many agent runs enclose this point.
int64_t depthOf(const Context& ctx);

// Counts agent runs in the context; from the maximum depth on, the run has no `task`.
class depthGuard final : public framework::Middleware {
 public:
  explicit depthGuard(int64_t max) : max_(max < 0 ? 0 : max) {}
  Result<Context> before_agent(const Context& ctx, framework::AgentRunContext* run) override;

 private:
  int64_t max_;
};

// Puts the round's project-root block, when it is not blank, in front of the run's instruction.
class roundBlockMiddleware final : public framework::Middleware {
 public:
  explicit roundBlockMiddleware(RoundBlockFn block) : block_(std::move(block)) {}
  Result<Context> before_agent(const Context& ctx, framework::AgentRunContext* run) override;

 private:
  RoundBlockFn block_;
};

}  // namespace tessarune::build
