/*
 * Holds one configuration generation together with what the agents built from it share.
 * newSnapshot derives the specifications, tables, skills directory and dependency records at once,
 * while the shell, the file-system backend and the tools wait for the first call of heavyDepsOf.
 * That call starts buildHeavy as a background task; its callers wait for the one result, which
 * heavyMu_ guards.
 */
#include "build/snapshot.h"

#include "base/text.h"
#include "build/config_gate.h"
#include "build/execute.h"
#include "build/skills.h"

namespace tessarune::build {
namespace {

// The manager's last listings; empty without a manager.
mcpToolsFn liveToolsOf(mcpManager* m) {
  if (m == nullptr) return {};
  return [m](const std::string& server) { return m->ToolsOf(server); };
}

// The same, counting only servers that run the declaration of cfg: an agent of cfg mounts no tool
// of a server still running an older one, so its fingerprint must not claim them.
mcpToolsFn declaredToolsOf(mcpManager* m, const spec::ConfigPtr& cfg) {
  if (m == nullptr) return {};
  return [m, cfg](const std::string& server) {
    // A server that cfg does not declare falls back to its last listing; a declared one is looked
    // up by its declaration. The lambda holds its own cfg pointer, so it still works after
    // newSnapshot moves the other one away.
    const auto decl = cfg->MCPs.find(server);
    return decl == cfg->MCPs.end() ? m->ToolsOf(server) : m->ToolsFor(decl->second);
  };
}

}  // namespace

Result<std::shared_ptr<framework::ChatModel>> defaultModelFactory(const Context& ctx, const spec::Config& cfg,
                                                                  std::string_view ref,
                                                                  const CallIntent& intent,
                                                                  const logging::Logger& log) {
  return BuildModel(ctx, cfg, ref, intent, log);
}

Result<snapshotPtr> newSnapshot(spec::ConfigPtr cfg, std::string surface, builderEnv env) {
  auto s = std::make_shared<snapshot>();
  s->agents = TRY(specOf(cfg.get()));
  s->tables = tablesOf(s->agents);
  const std::string root = env.svc ? env.svc->Root() : std::string();
  // Must be known before computeDeps, which takes the directory as input.
  s->skillsDir = ResolveSkillsDir(env.log, root).value_or("");
  s->deps = computeDeps(cfg.get(), env.svc.get(), s->skillsDir, declaredToolsOf(env.mcp, cfg));
  // The moves come last because the steps above still read cfg and env.
  s->cfg = std::move(cfg);
  s->surface = std::move(surface);
  s->env = std::move(env);
  return s;
}

std::string snapshot::fingerprintOf(const std::string& id) const {
  // A snapshot without dependency records and an unknown id both give an empty fingerprint.
  if (!deps) return {};
  auto it = deps->find(id);
  return it == deps->end() ? std::string() : it->second.fingerprint;
}

Result<std::shared_ptr<const heavyDeps>> snapshot::heavyDepsOf(const Context& ctx) const {
  {
    std::lock_guard lock(heavyMu_);
    if (!heavyStarted_) {
      // Set under the lock, so of several first callers only one starts the task.
      heavyStarted_ = true;
      // Detached: a turn stopped while it waits must not leave the snapshot without its tools.
      env.tasks->go([self = shared_from_this(), values = ctx.detach()] {
        auto made = self->buildHeavy(values);
        {
          std::lock_guard lock(self->heavyMu_);
          if (made) {
            self->heavy_ = std::move(*made);
          } else {
            self->heavyErr_ = made.error();
          }
        }
        // Closed after the result is stored and the lock released, so a woken waiter finds the
        // outcome in place.
        self->heavyDone_.close();
      });
    }
  }
  // A caller whose context ends leaves with that context's error, while the task goes on for the
  // others.
  if (!heavyDone_.wait(ctx)) return fail(context_error(ctx));
  std::lock_guard lock(heavyMu_);
  // A failure lasts as long as the snapshot: heavyStarted_ is not reset, so later calls get the
  // same error without another attempt.
  if (heavyErr_) return fail(*heavyErr_);
  return heavy_;
}

Result<std::shared_ptr<const heavyDeps>> snapshot::buildHeavy(const Context& ctx) const {
  std::vector<std::string> extraRoots{env.dataDir};
  if (!skillsDir.empty()) extraRoots.push_back(skillsDir);

  auto h = std::make_shared<heavyDeps>();
  h->shell = shell::Detect();
  env.log.info("[agent] the execute tool runs commands with this shell", {{"shell", h->shell.String()}});
  auto local = fsx::New(env.projectRoot, extraRoots, h->shell.Command(), h->shell.Dir, newConfigGate(env.svc),
                        nullptr, env.dataDir.empty() ? "" : fsx::ToolGroupsDir(env.dataDir));
  if (!local) return fail(wrap("build filesystem backend", local.error()));
  h->local = *local;
  h->backend = *local;
  env.log.info("[agent] the grep tool searches with this engine", {{"engine", h->local->SearchEngine()}});

  const toolEnv tenv{
      .cfg = cfg,
      .projectRoot = env.projectRoot,
      .dataDir = env.dataDir,
      .log = env.log,
      .track = env.track,
      .reload = env.reload,
      .svc = env.svc,
      .deps = deps,
      .mcp = liveToolsOf(env.mcp),
      .skillsDir = skillsDir,
  };
  h->tools = env.tools ? TRY(env.tools->Build(ctx, tenv)) : std::vector<ToolPtr>{};
  // The handler shares ownership of the backend, so the tool can reach it even after this
  // heavyDeps is gone.
  auto exec = newExecuteTool(
      [local = h->local](const Context& c, const framework::ExecuteRequest& req) {
        return local->execute_streaming(c, req);
      },
      executeToolDesc(h->shell));
  if (!exec) return fail(wrap("build the execute tool", exec.error()));
  // Joins after the registry's checks, which refuse the name execute from providers because its
  // reserved owner is empty.
  h->tools.push_back(std::move(*exec));
  return std::shared_ptr<const heavyDeps>(std::move(h));
}

Result<std::shared_ptr<framework::ChatModel>> resolveModel(const Context& ctx, const snapshot& snap,
                                                           const decl::SubAgentSpec& spec) {
  // An agent's own settings travel in the intent, unlike those of a skill's model, which
  // newSkillHubs resolves with an empty one.
  const CallIntent intent{
      .Reasoning = spec.Reasoning,
      .Temperature = spec.Temperature,
      .MaxTokens = spec.MaxTokens ? std::optional<int>(static_cast<int>(*spec.MaxTokens)) : std::nullopt,
  };
  return snap.env.models(ctx, *snap.cfg, text::trim_space(spec.ModelRef), intent, snap.env.log);
}

}  // namespace tessarune::build
