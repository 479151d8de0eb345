/*
 * Builds an entry agent and, by recursion, its tree of sub-agents. Builder::assemble gathers what
 * all nodes share into one base config and describes the root; buildNode copies that base, fills
 * in the node's own values, builds the children first, then attaches the middlewares and creates
 * the agent. The first error stops the build and is wrapped with the agent's id on the way up
 * through each level.
 */
#include "build/assemble.h"

#include "base/text.h"
#include "build/call_guard.h"
#include "build/mcp_names.h"
#include "helpers/helpers.h"

namespace tessarune::build {

// buildNode creates each agent through this variable, so assigning another function replaces the
// construction for the whole tree.
deepAgentFn newDeepAgent = framework::new_deep_agent;

build::scope trustedScope(const snapshot& snap, const heavyDeps& heavy) {
  return build::scope{
      .local = heavy.local,
      .configRoot = snap.env.svc ? snap.env.svc->Root() : std::string(),
      .trustedWriters = mcpTrustedWriteNames(snap.cfg->MCPs),
  };
}

std::vector<std::shared_ptr<framework::Middleware>> toolChain(std::shared_ptr<Table> table,
                                                              std::shared_ptr<const Policy> policy,
                                                              int64_t maxDepth, const build::scope& scope) {
  // Root and sub-agents share this list and its order; callers add their own handlers before or
  // after it.
  return {
      std::make_shared<callGuardMiddleware>(),
      std::make_shared<filterMiddleware>(std::move(table)),
      std::make_shared<approvalMiddleware>(std::move(policy), scope),
      std::make_shared<depthGuard>(maxDepth),
      std::make_shared<unknownToolScope>(),
      helpers::NewSafeToolMiddleware(),
  };
}

std::vector<std::shared_ptr<framework::Middleware>> subHandlers(std::shared_ptr<const Policy> policy,
                                                                int64_t maxDepth, const build::scope& scope,
                                                                const decl::SubAgentSpec& spec) {
  // The table is made anew from the sub-agent's own declaration, so it does not take over its
  // parent's tools.
  return toolChain(newTable(spec.ID, spec.Tools, spec.MCPServers), std::move(policy), maxDepth, scope);
}

Result<built> Builder::assemble(const Context& ctx, const snapshotPtr& snap, const decl::SubAgentSpec* spec,
                                const std::shared_ptr<Table>& table) {
  const auto heavy = TRY(snap->heavyDepsOf(ctx));
  if (spec == nullptr) return failf("agent: no entry agent to assemble");

  framework::DeepAgentConfig base;
  base.without_general_sub_agent = true;
  base.agent.max_iterations = static_cast<int>(spec->MaxIter);
  helpers::ApplyModelRetry(base.agent, static_cast<int>(snap->cfg->MaxRetries()));
  // Whatever is set in base reaches every node, because each one starts from a copy of it.
  base.backend = heavy->backend;
  base.agent.tools = heavy->tools;
  base.agent.unknown_tools = UnknownToolsReply;
  base.agent.tools_internal_events = true;
  base.agent.model = TRY(resolveModel(ctx, *snap, *spec));

  const nodeEnv root{
      .base = std::move(base),
      .spec = spec,
      .table = table,
      .depth = 0,
      .root = true,
      .backend = heavy->backend,
      .scope = trustedScope(*snap, *heavy),
      .model = nullptr,
  };
  auto node = buildNode(ctx, snap, root);
  if (!node) return fail(wrapf(node.error(), "build agent {}", text::quote(spec->ID)));
  return node;
}

Result<built> Builder::buildNode(const Context& ctx, const snapshotPtr& snap, const nodeEnv& node) {
  // A copy, so that changes for this node reach neither its siblings nor its children.
  framework::DeepAgentConfig cfg = node.base;
  if (node.spec != nullptr) {
    cfg.agent.name = node.spec->ID;
    cfg.agent.description = node.spec->Description;
    cfg.agent.instruction = node.spec->Instruction;
    // Without a limit of its own a sub-agent keeps the one in base, which is the entry agent's: if
    // that is 50, a sub-agent declaring 0 also gets 50.
    if (node.spec->MaxIter > 0) cfg.agent.max_iterations = static_cast<int>(node.spec->MaxIter);
  }

  // A model given in the node wins; otherwise a sub-agent resolves its own, and the root keeps the
  // one assemble put into base.
  if (node.model) {
    cfg.agent.model = node.model;
  } else if (!node.root && node.spec != nullptr) {
    cfg.agent.model = TRY(resolveModel(ctx, *snap, *node.spec));
  }
  if (!cfg.agent.model) return failf("agent {} has no model", text::quote(cfg.agent.name));

  // With maxDepth 1 the root at depth 0 gets its sub-agents, but those at depth 1 get none; deeper
  // declarations are skipped without an error.
  if (node.spec != nullptr && node.depth < snap->agents.maxDepth) {
    for (const decl::SubAgentSpec& sub : node.spec->Sub) {
      // Children start from node.base and not from cfg, which already carries this agent's name
      // and instruction. The spec pointer refers into the parent's Sub list, which must stay alive
      // during the call.
      const nodeEnv below{
          .base = node.base,
          .spec = &sub,
          .table = nullptr,
          .depth = node.depth + 1,
          .root = false,
          .backend = nullptr,
          .scope = node.scope,
          .model = nullptr,
      };
      auto agent = buildNode(ctx, snap, below);
      if (!agent) return fail(wrapf(agent.error(), "build sub-agent {}", text::quote(sub.ID)));
      cfg.sub_agents.push_back(std::move(agent->agent));
    }
  }

  auto& chain = cfg.agent.middlewares;
  if (node.root) {
    // Stands in for a missing spec, so a root without one is built with no declared skills or
    // sub-agents.
    const decl::SubAgentSpec none;
    const decl::SubAgentSpec& spec = node.spec != nullptr ? *node.spec : none;
    const skillHubs hubs = newSkillHubs(snap, spec.Sub, cfg.agent.name, node.base, node.scope);
    const auto skills = skillHandlers(ctx, node.backend, hubs, skillScopeOf(spec.Skills));
    chain = toolChain(node.table, snap->agents.policy, snap->agents.maxDepth, node.scope);
    // Before compaction joins: a fork of the root runs without it.
    hubs.agent->setRoot(cfg, skills.empty() ? nullptr : skills.front());
    // The skill handlers go in front only now: the config handed to setRoot had just the tool
    // chain, with the first skill handler passed beside it.
    chain.insert(chain.begin(), skills.begin(), skills.end());
  } else if (node.spec != nullptr) {
    chain = subHandlers(snap->agents.policy, snap->agents.maxDepth, node.scope, *node.spec);
    // Only sub-agents get the round block, and only when the option is set.
    if (opts_.roundBlock) chain.push_back(std::make_shared<roundBlockMiddleware>(opts_.roundBlock));
  }
  // Joins last, for root and sub-agents alike, and is given the model chosen above; a null result
  // adds nothing.
  if (auto compaction = compactionMiddleware(ctx, *snap, node.spec, cfg.agent.model))
    chain.push_back(std::move(compaction));

  // Taken before cfg is moved away, because the caller gets the model together with the agent.
  auto model = cfg.agent.model;
  auto agent = TRY(newDeepAgent(ctx, std::move(cfg)));
  return built{.agent = std::move(agent), .model = std::move(model)};
}

}  // namespace tessarune::build
