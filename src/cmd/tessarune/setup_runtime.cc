// Start-up's second phase: every long-lived object of the server, made and bound in order.
#include <memory>

#include "api/guard.h"
#include "base/fs.h"
#include "base/path.h"
#include "cmd/tessarune/api_sources.h"
#include "cmd/tessarune/roots.h"
#include "cmd/tessarune/startup.h"
#include "fsx/fsx.h"
#include "process/groups.h"
#include "run/input.h"
#include "storage/memarbit/memarbit.h"
#include "webui/dist/dist.h"

namespace tessarune::cmd {
namespace {

std::string sessionsDir(const startup& st) {
  return path::join(st.dataDir, "sessions");
}

// The project of the directory the process focuses on, created when missing.
Result<void> focusOnScope(const Context& ctx, startup& st, const logging::Logger& log) {
  if (st.scopeDir.empty()) return ok();
  const projects::Project p = TRY(st.projects->Ensure(ctx, st.scopeDir));
  log.info("[main] the process focuses on one project", {{"id", p.ID}, {"root", p.Root}});
  st.scopeProjectID = p.ID;
  return ok();
}

// The commands of a server killed before it could end them (kill -9, a crash) still run: each
// recorded process group that is still there is killed, before anything else starts.
void endLeftoverCommands(const startup& st, const logging::Logger& log) {
  for (const process::RecordedGroup& g : process::kill_recorded_groups(fsx::ToolGroupsDir(st.dataDir))) {
    log.warn("[main] killed the processes of a command that an earlier run left running", {{"pgid", g.pgid}});
  }
}

// The per-turn context block's settings, for the runtime and the builder's round block alike.
run::InputConfig inputConfig(const startup& st) {
  return {.ProjectRoot = st.projectRoot, .ExamplesDir = "", .Workspace = sessionsDir(st)};
}

void makeBuilder(startup& st, const logging::Logger& log) {
  const run::InputConfig input = inputConfig(st);
  st.builder = build::NewBuilder(
      st.mgr,
      {build::WithPaths(st.projectRoot, st.dataDir),
       build::WithRoundBlock([input](const Context& ctx) { return input.RoundProjectRootBlock(ctx); }),
       build::WithConfigService(st.cfgSvc), build::WithLogger(log)});
  // Every generation stored from now on warms its MCP servers; the first one is warmed here. The
  // hook holds the builder weakly: the builder holds the holder.
  st.mgr->setWarm([weak = std::weak_ptr(st.builder)](const spec::ConfigPtr& cfg) {
    if (auto b = weak.lock()) b->Warm(cfg);
  });
  st.builder->Warm(st.cfg);
}

// The run runtime over the builder and the store, with the lease arbiter; it clears a session
// before the store deletes it. Its diagnostics reach the process log: a run that fails because the
// store could not write says so there.
void makeRuntime(startup& st, const logging::Logger& log) {
  st.rt = run::New({.AgentBuilder = st.builder,
                    .SessionManager = st.fm,
                    .Input = inputConfig(st),
                    .StartTimeout = startTimeoutOf(st.cfg.get()),
                    .InstanceID = "",
                    .LeaseArbiter = memarbit::New(),
                    .LeaseTTL = leaseTTLOf(st.cfg.get()),
                    .ProjectRootFor = projectRootLookup(st.projects, log),
                    .Logger = log});
  st.fm->SetTeardown(st.rt);
}

void startWatcher(const Context& ctx, startup& st, const logging::Logger& log) {
  if (!st.watch) return;
  // Nobody waits for it: it ends with the signal context, or with the process while a reload runs.
  std::thread([ctx, reloader = st.reloader] { reloader->Watch(ctx); }).detach();
  log.info("[main] hot reload enabled", {{"watching", st.cfgSvc->DescribeHotDirs()}});
}

void makeAPIServer(startup& st, const logging::Logger& log) {
  st.engine = std::make_shared<httpserver::Server>(st.addr);
  st.srv = api::Server::New(st.rt, st.fm, st.engine, log);
  api::Server& srv = *st.srv;
  srv.SetGuard(api::NewGuard(api::LoopbackOnly(st.addr)));
  srv.SetConfigSource(configSource(st.mgr));
  srv.SetConfigService(st.cfgSvc);
  srv.SetProjectsRegistry(st.projects);
  srv.SetProjectScope(st.scopeProjectID);
  srv.SetToolsSource(std::make_shared<toolsAdapter>(st.builder));
  srv.SetMCPSource(std::make_shared<mcpAdapter>(st.builder));
  srv.SetContextSource(std::make_shared<contextsAdapter>(st.builder));
  srv.SetCompactorSource(std::make_shared<compactorAdapter>(st.builder));
  srv.SetLogLevelSource(levelSource(st.level));
  srv.SetStartTimeoutSource(startTimeoutSource(st.mgr));
  srv.SetPoolSource(poolSource(st.builder, st.mgr));
  srv.SetSkillsSource(skillsSource(st.cfgSvc->Root(), log));
}

}  // namespace

ProjectRootFn projectRootLookup(std::shared_ptr<projects::Registry> projects, logging::Logger log) {
  return
      [projects = std::move(projects), log = std::move(log)](const Context& ctx, std::string_view session) {
        auto root = projects->RootOf(ctx, session);
        if (root) return *root;
        log.warn("[main] the project table could not be read; the session works in the default project root",
                 {{"session", session}, {"err", root.error()}});
        return std::string();
      };
}

Result<void> setupRuntime(const Context& ctx, startup& st, const logging::Logger& log) {
  endLeftoverCommands(st, log);
  // The store logs what its start-up census removes or closes.
  st.fm = TRY(filestore::NewFileManager(
      sessionsDir(st), {.CheckpointLegacyRoot = path::join(st.dataDir, "checkpoints"), .Logger = log}));
  st.projects = TRY(projects::Open(projects::Location(st.dataDir)));
  TRY(focusOnScope(ctx, st, log));
  makeBuilder(st, log);
  makeRuntime(st, log);
  inspectSessions(ctx, st, log);
  startWatcher(ctx, st, log);
  makeAPIServer(st, log);
  return setupFrontend(st, log);
}

void inspectSessions(const Context& ctx, startup& st, const logging::Logger& log) {
  if (st.watch) {
    const build::PoolStats stats = st.builder->Stats();
    const spec::ConfigPtr cfg = st.mgr->Current();
    log.info("[main] agent pool", {{"version", cfg ? cfg->Version : ""},
                                   {"entries", stats.entries},
                                   {"hits", stats.hits},
                                   {"misses", stats.misses}});
  }
  auto report = st.fm->Inspect(ctx);
  if (!report) {
    log.error("[main] startup inspection failed", {{"err", report.error()}});
    return;
  }
  log.info("[main] inspection", {{"clean", report->Clean},
                                 {"pending", report->PendingOK},
                                 {"orphan", report->Orphan},
                                 {"ownerless", report->Ownerless},
                                 {"skipped", report->SkippedBadJSON}});
  if (report->Orphan > 0) {
    log.warn(
        "[main] sessions hold a pending approval with no checkpoint; the card stays visible but the round "
        "cannot "
        "be resumed",
        {{"count", report->Orphan}});
  }
  if (report->Ownerless > 0) {
    log.warn("[main] sessions hold a checkpoint with no pending approval and cannot be resumed",
             {{"count", report->Ownerless}});
  }
}

Result<void> setupFrontend(startup& st, const logging::Logger& log) {
  const decl::Server& server = st.cfg->Server;
  const std::string mode = overrideEnv(log, "TESSARUNE_FRONTEND_MODE", "FRONTEND_MODE", server.FrontendMode);
  if (mode.empty() || mode == "embed") {
    const auto files = webui::dist::Files();
    if (!files || !webui::Available(*files)) {
      log.warn("[main] frontend disabled: no web/dist build found; run `task web` to embed the UI");
      return ok();
    }
    TRY(st.srv->SetEmbeddedFrontend(files, "/"));
    log.info("[main] frontend: embedded from web/dist");
    return ok();
  }
  if (mode != "dir") {
    log.warn("[main] unknown frontend_mode; expected embed or dir", {{"mode", mode}});
    return ok();
  }
  const std::string dir =
      st.cfgSvc->ResolveDir(overrideEnv(log, "TESSARUNE_STATIC_DIR", "STATIC_DIR", server.StaticDir));
  if (dir.empty()) {
    log.warn("[main] frontend_mode=dir but static_dir is empty; set the environment variable",
             {{"env", "TESSARUNE_STATIC_DIR"}});
  } else if (!fs::is_dir(dir)) {
    log.warn("[main] static dir does not exist, frontend disabled", {{"dir", dir}});
  } else {
    st.srv->SetStaticDir(dir);
    log.info("[main] frontend: static dir", {{"dir", dir}});
  }
  return ok();
}

}  // namespace tessarune::cmd
