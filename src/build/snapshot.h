// A configuration snapshot: everything the builder derives from one configuration generation and
// one MCP tool surface — the agent specification with its policy, a tool table per agent, the
// dependency records with the tree fingerprints, the skills directory — and, built once on first
// use and shared by every agent of it, the heavy dependencies: the local file backend, the shell
// and the built-in tools. Immutable once made, but for that one heavy build.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "build/agent_spec.h"
#include "build/fingerprint.h"
#include "build/mcp_manager.h"
#include "build/models.h"
#include "build/policy.h"
#include "build/registry.h"
#include "framework/fs_backend.h"
#include "framework/model.h"
#include "fsx/fsx.h"
#include "shell/shell.h"
#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::build {

// Makes the chat model of a reference for an agent with this intent.
using modelFactory = std::function<Result<std::shared_ptr<framework::ChatModel>>(
    const Context& ctx, const spec::Config& cfg, std::string_view ref, const CallIntent& intent,
    const logging::Logger& log)>;

// BuildModel.
Result<std::shared_ptr<framework::ChatModel>> defaultModelFactory(const Context& ctx, const spec::Config& cfg,
                                                                  std::string_view ref,
                                                                  const CallIntent& intent,
                                                                  const logging::Logger& log);

// What a builder lends each of its snapshots. The pointers are the builder's and live as long as
// it does; a snapshot is never used after its builder is gone.
struct builderEnv {
  std::shared_ptr<spec::Service> svc;  // may be none
  mcpManager* mcp = nullptr;
  std::string projectRoot;
  std::string dataDir;
  modelFactory models = defaultModelFactory;
  std::shared_ptr<const toolRegistry> tools;
  logging::Logger log;
  TrackFn track;           // hands a closer to the builder
  ReloadFn reload;         // the builder's reload of marked files
  Tasks* tasks = nullptr;  // where heavy builds run; required
};

struct heavyDeps {
  std::shared_ptr<const framework::FsBackend> backend;  // local, as the framework's backend
  std::shared_ptr<const fsx::Local> local;
  shell::Shell shell;
  std::vector<ToolPtr> tools;  // the registry's in provider order, then execute
};

class snapshot : public std::enable_shared_from_this<snapshot> {
 public:
  spec::ConfigPtr cfg;  // never none
  std::string surface;  // the MCP tool surface it was made with
  builderEnv env;
  agentSpec agents;
  std::map<std::string, std::shared_ptr<Table>> tables;  // per agent of agents
  std::string skillsDir;                                 // empty when there is none
  std::shared_ptr<const depTable> deps;                  // per declared agent

  // The agent's tree fingerprint; empty when there is none.
  std::string fingerprintOf(const std::string& id) const;

  // The first call starts the heavy build in a task of the builder's, on ctx's values without its
  // cancellation; every caller waits for it with its own ctx, and one whose ctx ends first fails
  // alone with ctx's error. A failed heavy build fails every later call with the same error.
  Result<std::shared_ptr<const heavyDeps>> heavyDepsOf(const Context& ctx) const;

 private:
  Result<std::shared_ptr<const heavyDeps>> buildHeavy(const Context& ctx) const;

  mutable std::mutex heavyMu_;  // guards the three fields below
  mutable bool heavyStarted_ = false;
  mutable std::shared_ptr<const heavyDeps> heavy_;
  mutable std::optional<Error> heavyErr_;
  mutable Signal heavyDone_;
};

using snapshotPtr = std::shared_ptr<const snapshot>;

// Reads the configuration files and skills that the dependency records need; builds nothing heavy.
// Fails with the errors of specOf.
Result<snapshotPtr> newSnapshot(spec::ConfigPtr cfg, std::string surface, builderEnv env);

// The chat model of the agent's model reference, with its reasoning level, temperature and token
// limit; the model factory's error unchanged.
Result<std::shared_ptr<framework::ChatModel>> resolveModel(const Context& ctx, const snapshot& snap,
                                                           const decl::SubAgentSpec& spec);

}  // namespace tessarune::build
