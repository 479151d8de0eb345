// The hubs through which a forked skill of an entry agent gets its agent and its model. Both belong
// to one entry agent's build and live as long as that agent; both are called by concurrent turns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "build/gate.h"
#include "build/snapshot.h"
#include "framework/deep_agent.h"
#include "framework/skill.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

class Builder;

// Resolves a skill's `model:` once per entry agent.
class skillModelHub final : public framework::ModelHub {
 public:
  using resolveFn =
      std::function<Result<std::shared_ptr<framework::ChatModel>>(const Context&, std::string_view ref)>;
  explicit skillModelHub(resolveFn resolve) : resolve_(std::move(resolve)) {}

  // The cached model of the trimmed reference, resolved outside the lock on a miss (two misses at
  // once both resolve; the later store wins; failures are not kept). Fails with "skill declares an
  // empty model", "no model resolver is wired, cannot resolve %q", "resolve model %q: %w" or
  // "resolve model %q: resolver returned nil".
  Result<std::shared_ptr<framework::ChatModel>> get(const Context& ctx, std::string_view ref) override;

 private:
  resolveFn resolve_;
  std::mutex mu_;  // guards cache_, held only to look up and to store
  std::map<std::string, std::shared_ptr<framework::ChatModel>, std::less<>> cache_;
};

// The agents a skill of one entry agent may fork onto: the entry agent itself (its pooled agent, or
// with the skill's model a new one made from its configuration) or an agent of its declared tree,
// built anew for every fork as a sub-agent node at depth 0. Forks are not pooled.
class skillAgentHub final : public framework::AgentHub {
 public:
  skillAgentHub(Builder* builder, snapshotPtr snap, std::string self, framework::DeepAgentConfig base,
                std::map<std::string, decl::SubAgentSpec> specs, build::scope scope)
      : builder_(builder),
        snap_(std::move(snap)),
        self_(std::move(self)),
        base_(std::move(base)),
        specs_(std::move(specs)),
        scope_(std::move(scope)) {}

  // Fails with "build fork of %q with the skill's model: %w", "no builder is wired for skill agent
  // %q", "agent %q is not declared under %q (available: %s)" or "build skill fork agent %q: %w".
  Result<std::shared_ptr<const framework::Agent>> get(const Context& ctx, std::string_view agent_name,
                                                      std::shared_ptr<framework::ChatModel> model) override;

  // The entry agent's configuration, with its chain before compaction joins it but without the
  // skill middleware, which holds this hub and so is only kept weakly here; a fork of the root gets
  // it back in front of its chain. Set once, while the entry agent is assembled.
  void setRoot(framework::DeepAgentConfig root, const std::shared_ptr<framework::Middleware>& skills);

 private:
  Result<std::shared_ptr<const framework::Agent>> forkRoot(const Context& ctx,
                                                           std::shared_ptr<framework::ChatModel> model);

  Builder* const builder_;  // may be none; outlives the agents it builds
  const snapshotPtr snap_;  // may be none
  const std::string self_;
  const framework::DeepAgentConfig base_;
  const std::map<std::string, decl::SubAgentSpec> specs_;
  const build::scope scope_;
  framework::DeepAgentConfig root_;
  std::weak_ptr<framework::Middleware> rootSkills_;
};

struct skillHubs {
  std::shared_ptr<skillAgentHub> agent;
  std::shared_ptr<skillModelHub> model;
};

// Every specification of the tree below subs, at any depth, under its id (a later one wins).
std::map<std::string, decl::SubAgentSpec> collectSpecs(const std::vector<decl::SubAgentSpec>& subs);

}  // namespace tessarune::build
