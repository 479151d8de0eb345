// The steps of the server command (runServer, server.h), in the order it runs them:
//
//   setupConfig    roots, configuration service, first-run init, the first load, log level and
//                  file, data directory and listen address
//   setupRuntime   session store, project table, agent builder and its MCP servers, census,
//                  configuration watcher, HTTP engine, API server and front end
//   serve          runs the engine, announces the serving address, waits for a signal or the
//                  engine's end, and stops in order
//
// Every long-lived object of the server is made here and kept in `startup` until the process
// ends: the engine's threads may still serve while the process exits, so nothing is destroyed
// under them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "build/builder.h"
#include "cli/signals.h"
#include "cmd/tessarune/live_config.h"
#include "httpserver/server.h"
#include "obs/obs.h"
#include "obs/rotate.h"
#include "projects/projects.h"
#include "run/runtime.h"
#include "spec/reloader.h"
#include "spec/service.h"
#include "storage/filestore/filestore.h"

namespace tessarune::cmd {

// How long the stop may take, from the signal to the exit.
inline constexpr auto kShutdownDeadline = std::chrono::seconds(10);

struct startup {
  std::unique_ptr<cli::SignalContext> signals;  // held to the end: a second signal stays absorbed
  std::shared_ptr<spec::Service> cfgSvc;
  std::shared_ptr<agentConfig> mgr;
  std::shared_ptr<spec::Reloader> reloader;
  spec::ConfigPtr cfg;  // the first generation; later ones live only in mgr
  std::shared_ptr<filestore::FileManager> fm;
  std::shared_ptr<build::Builder> builder;
  std::shared_ptr<run::Runtime> rt;
  std::shared_ptr<httpserver::Server> engine;
  std::unique_ptr<api::Server> srv;
  std::string addr;
  std::string dataDir;
  std::string home;
  std::string projectRoot;
  std::string scopeDir;
  std::string scopeProjectID;  // the project of scopeDir; empty without one
  std::shared_ptr<projects::Registry> projects;
  logging::Logger log;
  obs::LevelVar level;
  std::optional<logging::Logger> notice;
  std::shared_ptr<obs::RotatingFile> logClose;
  bool watch = true;  // hot reload, from the first generation
  // Runs the engine (Spin); joined once the engine ended, else left to the process's end.
  std::thread spinner;
};

// The five values of the server's command line, as runServer gets them.
struct serverArgs {
  std::string tessaruneRoot;
  std::string configRoot;
  std::string defaultProjectRoot;
  std::string legacyProjectRoot;
  std::string scopeDir;
};

// --- setup_config.cc --------------------------------------------------------------------------------

Result<void> setupConfig(startup& st, const logging::Logger& log, const obs::LevelVar& level,
                         const std::shared_ptr<obs::Sink>& sink, const serverArgs& args);
// On a defaulted configuration root without agents/main.md: writes the starter tree and says so.
// Without a logger, a text logger on standard error.
Result<void> initConfigIfEmpty(spec::Service& svc, std::optional<logging::Logger> log);
// "no configuration at <root>: run `tessarune init` to create one" where the first run would have
// written one, else "config: load <root>: <err>".
Error configLoadError(const spec::Service& svc, const Error& err);

// --- setup_runtime.cc -------------------------------------------------------------------------------

Result<void> setupRuntime(const Context& ctx, startup& st, const logging::Logger& log);
void inspectSessions(const Context& ctx, startup& st, const logging::Logger& log);
// The run runtime's project-root lookup: the root of the project that lists the session, or empty
// (the default project root) when none does or the table cannot be read (then a warning).
using ProjectRootFn = std::function<std::string(const Context&, std::string_view session_id)>;
ProjectRootFn projectRootLookup(std::shared_ptr<projects::Registry> projects, logging::Logger log);
Result<void> setupFrontend(startup& st, const logging::Logger& log);

// --- serve.cc ---------------------------------------------------------------------------------------

// The engine's one result: why Spin returned (without an error, it stopped by itself).
using EngineResult = Channel<Error>;

Result<void> serve(const Context& ctx, startup& st, const logging::Logger& log);
// Polls every 20 ms until the engine runs (true), the context ends (false) or the engine stopped
// first (its error).
Result<bool> waitRunning(const Context& ctx, const api::Server& srv, EngineResult& engine);
void announceServing(const startup& st);
void announceExposure(const startup& st);
// The URL a browser opens for a listen address: a wildcard or empty host reads as localhost.
std::string serverURL(std::string_view addr);
// Closes the builder: its MCP clients (and their children), then its knowledge-base stores. Waits
// until deadline at the latest; past it, "[main] shutdown failed" and the stop goes on.
void closeBuilder(const startup& st, const logging::Logger& log, Context::Clock::time_point deadline);
// The log file, then the project table's lock.
void closing(startup& st);

}  // namespace tessarune::cmd
