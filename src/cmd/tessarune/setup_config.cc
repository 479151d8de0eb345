// Start-up's first phase: from the roots to the first configuration generation in force.
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "build/skills.h"
#include "cmd/tessarune/app.h"
#include "cmd/tessarune/logger.h"
#include "cmd/tessarune/roots.h"
#include "cmd/tessarune/startup.h"
#include "initcfg/initcfg.h"
#include "spec/secrets.h"

namespace tessarune::cmd {
namespace {

// The log file is opened by the first load only; a racing second caller waits for it.
struct logFileSlot {
  // Guards the opening of the file; once it has run, later calls return without touching the file
  // pointer.
  std::once_flag once;
  std::shared_ptr<obs::RotatingFile> file;
};

// The manager, the sink and the file slot are held through shared pointers, so a copy of the hook
// works on the same objects. That is how setupConfig can read the log file from its own hook after
// the first load.
struct loadHook {
  logging::Logger log;
  obs::LevelVar level;
  std::shared_ptr<obs::Sink> sink;
  std::shared_ptr<spec::Service> svc;
  std::shared_ptr<agentConfig> mgr;
  std::shared_ptr<logFileSlot> slot;

  void openLogFile(const spec::Config* cfg) const {
    std::call_once(slot->once, [&] { slot->file = applyLogFile(log, sink, svc.get(), cfg); });
  }

  // After every successful load: the first one inside NewReloader, later ones on the watcher.
  void operator()(const spec::ConfigPtr& cfg) const {
    mgr->set(cfg);
    applyLogLevel(log, level, cfg.get());
    openLogFile(cfg.get());
    // Logs at most the first 12 characters of the version; a shorter one is printed whole.
    log.info("[main] config loaded", {{"version", cfg->Version.substr(0, 12)}});
    for (const std::string& notice : cfg->Deferred()) log.info("[main] config notice", {{"notice", notice}});
  }
};

// This one file stands for "the root has been initialized", both when deciding whether to write a
// first configuration and when wording a load error.
bool hasMainAgent(const spec::Service& svc) {
  return fs::exists(path::join(svc.Root(), "agents/main.md"));
}

// --default-project-root, else the older --project-root (with a warning), else the directory.
std::string projectRootFlag(const serverArgs& args, const logging::Logger& log) {
  // When both flags are given the newer one wins without the warning, which is logged just when
  // the older value is really used.
  if (!args.defaultProjectRoot.empty()) return args.defaultProjectRoot;
  if (!args.legacyProjectRoot.empty()) {
    log.warn(
        "[main] --project-root was renamed to --default-project-root; the old name still works, but it will "
        "go");
    return args.legacyProjectRoot;
  }
  return args.scopeDir;
}

}  // namespace

// Writes a first configuration into a defaulted root that has no main agent. A root the user chose
// is left alone, even when it is empty, and a second start finds the file and does nothing.
Result<void> initConfigIfEmpty(spec::Service& svc, std::optional<logging::Logger> log) {
  if (!svc.RootIsDefaulted() || hasMainAgent(svc)) return ok();
  // Without a caller's logger the messages go to descriptor 2, the standard error.
  const logging::Logger out = log ? *log : obs::New(std::make_shared<obs::FdWriter>(2));
  initcfg::Plan plan = TRY(initcfg::BuildPlan(svc, "", "", "", false, false));
  TRY(plan.Apply(svc));
  out.info("[main] configuration initialized",
           {{"dir", svc.Root()}, {"model", plan.Model}, {"files", static_cast<int64_t>(plan.Files.size())}});
  if (!plan.EnvHint.empty()) {
    out.info("[main] the api key is read when the configuration loads",
             {{"env", plan.EnvHint}, {"keyring", plan.SecretHint}});
  }
  return ok();
}

Error configLoadError(const spec::Service& svc, const Error& err) {
  if (svc.RootIsDefaulted() && !hasMainAgent(svc)) {
    return errorf("no configuration at {}: run `tessarune init` to create one", svc.Root());
  }
  return wrapf(err, "config: load {}", svc.Root());
}

Result<void> setupConfig(startup& st, const logging::Logger& log, const obs::LevelVar& level,
                         const std::shared_ptr<obs::Sink>& sink, const serverArgs& args) {
  const std::string home = TRY(resolveTessaruneRoot(args.tessaruneRoot));
  const std::string projectRoot = projectRootFlag(args, log);
  auto svc = TRY(
      spec::NewService(args.configRoot, projectRoot, {spec::WithHome(home), spec::WithServiceLogger(log)}));
  for (const std::string& notice : svc->Notices()) log.warn("[main] config notice", {{"notice", notice}});
  svc->SetSecretStore(spec::NewKeyringStore());
  // A failed initialization is just a warning: the load below decides whether start-up goes on,
  // and its error then says what is wrong with the root.
  if (auto init = initConfigIfEmpty(*svc, log); !init) {
    log.warn("[main] the configuration could not be initialized", {{"err", init.error()}});
  }
  if (auto skills = build::ResolveSkillsDir(log, svc->Root())) svc->SetSkillsDir(*skills);

  auto mgr = std::make_shared<agentConfig>();
  const loadHook hook{log, level, sink, svc, mgr, std::make_shared<logFileSlot>()};
  // The first load happens inside this call, so the secret store and the skills directory have to
  // be set on the service before it.
  auto reloader = spec::NewReloader(svc, hook, {spec::WithReloaderLogger(log)});
  if (!reloader) return fail(configLoadError(*svc, reloader.error()));

  const spec::ConfigPtr cfg = mgr->Current();
  applyLogLevel(log, level, cfg.get());
  // If the hook has opened the file already, this does nothing; either way the slot is settled
  // before its file is handed to the start-up state below.
  hook.openLogFile(cfg.get());
  log.info("[main] tessarune", {{"version", kVersion}});
  log.info("[main] config root",
           {{"root", svc->Root()}, {"home", svc->Home()}, {"projectRoot", svc->DefaultProjectRoot()}});
  const std::string dataSetting = overrideEnv(log, "TESSARUNE_DATA_DIR", "DATA_DIR", cfg->Server.DataDir);
  std::string dataDir = TRY(svc->DataDir(dataSetting));

  // Each step that can fail is behind us, so an error return from this function leaves these
  // fields as they were.
  st.cfgSvc = svc;
  st.mgr = mgr;
  st.reloader = *reloader;
  st.cfg = cfg;
  st.addr = overrideEnv(log, "TESSARUNE_LISTEN_ADDR", "LISTEN_ADDR", cfg->Server.ListenAddr);
  st.dataDir = std::move(dataDir);
  st.home = svc->Home();
  st.projectRoot = svc->DefaultProjectRoot();
  st.scopeDir = args.scopeDir;
  st.logClose = hook.slot->file;
  st.watch = cfg->WatchEnabled();
  return ok();
}

}  // namespace tessarune::cmd
