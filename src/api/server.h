// The HTTP API server: every route handler is a method of the one Server, which start-up creates,
// fills through its setters and runs with Spin on a task of its own.
//
// Spin registers, in order: the guard as the engine's middleware (ahead of every route, the
// fallback), the body limits, the route table under /v2, the front end as the fallback, or else
// the static folder at "/" (webui::FolderHandler, as the fallback). Every field is set before Spin
// and never changed afterwards, so requests read the Server without locks; the decode slots and
// the preview cache they share lock themselves.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/guard.h"
#include "api/sources.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "httpserver/server.h"
#include "projects/projects.h"
#include "run/runtime.h"
#include "spec/service.h"
#include "storage/storage.h"
#include "transport/sse.h"
#include "webui/webui.h"

namespace tessarune::imaging {
class DecodeSlots;
}  // namespace tessarune::imaging

namespace tessarune::api {

class PreviewCache;

// The largest request body a route reads: uploads, and everything else.
inline constexpr size_t kUploadBodyLimit = size_t{256} << 20;
inline constexpr size_t kBodyLimit = size_t{16} << 20;
// Pictures decoded at once, across uploads and previews; a further one waits at most kDecodeWait
// for a slot and is then answered 503.
inline constexpr int kMaxDecodes = 2;
inline constexpr Duration kDecodeWait = std::chrono::seconds(20);
// The files one upload request may carry.
inline constexpr size_t kMaxUploadFiles = 64;

// The scope project as the projects route shows it.
struct projectScope {
  std::string projectId;
  std::string name;
  std::string root;
};
json::Ordered to_json(const projectScope& s);

struct runInput;  // run_input.h

class Server {
 public:
  using StreamFactory = std::function<std::shared_ptr<transport::SSEStream>(httpserver::Context&)>;

  // The runtime and the session manager serve the session and run routes; start-up always sets
  // both.
  static std::unique_ptr<Server> New(std::shared_ptr<run::Runtime> rt,
                                     std::shared_ptr<storage::SessionManager> sm,
                                     std::shared_ptr<httpserver::Server> h, logging::Logger log);

  // --- Setters, called by start-up before Spin ---------------------------------------------------
  void SetGuard(Guard guard) { guard_ = std::move(guard); }
  void SetConfigSource(ConfigSource fn) { cfgFn_ = std::move(fn); }
  void SetConfigService(std::shared_ptr<spec::Service> svc) { cfgSvc_ = std::move(svc); }
  void SetProjectsRegistry(std::shared_ptr<projects::Registry> r) { projects_ = std::move(r); }
  void SetProjectScope(std::string project_id) { scopeProjectID_ = std::move(project_id); }
  void SetToolsSource(std::shared_ptr<ToolsSource> s) { toolsFn_ = std::move(s); }
  void SetMCPSource(std::shared_ptr<MCPSource> s) { mcpFn_ = std::move(s); }
  void SetContextSource(std::shared_ptr<ContextSource> s) { contextsFn_ = std::move(s); }
  void SetCompactorSource(std::shared_ptr<CompactorSource> s) { compactorFn_ = std::move(s); }
  void SetLogLevelSource(LogLevelSource fn) { logLevelFn_ = std::move(fn); }
  void SetStartTimeoutSource(StartTimeoutSource fn) { startTimeoutFn_ = std::move(fn); }
  void SetPoolSource(PoolSource fn) { poolFn_ = std::move(fn); }
  void SetSkillsSource(SkillsSource fn) { skillsFn_ = std::move(fn); }
  // Replaces the desktop's folder chooser (start-up installs none).
  void SetPickDirFn(PickDirFn fn) { pickDirFn_ = std::move(fn); }
  void SetStaticDir(std::string dir) { staticFS_ = std::move(dir); }
  // Builds the front end's fallback over fs; on error nothing changes.
  Result<void> SetEmbeddedFrontend(std::shared_ptr<const webui::FileSystem> fs, std::string prefix);

  // Registers everything (once) and serves; returns only when the engine fails or stops.
  Result<void> Spin();
  bool Running() const;

  // --- Shared with the handlers --------------------------------------------------------------------
  // The session named by the path parameter "id"; the store's error unchanged.
  Result<std::shared_ptr<storage::Session>> session(const Context& ctx, const httpserver::Context& c) const;
  // The server logger, or one that discards every record.
  const logging::Logger& logger() const { return log_; }
  // Appends a row to the session's operation log; a failure is only logged.
  void recordOperation(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                       const storage::Operation& op) const;
  // The project table, or none when no registry is set or the table cannot be read (logged).
  std::optional<projects::Snapshot> projectSnapshot(const Context& ctx) const;
  std::optional<projectScope> projectScopeOf(const std::optional<projects::Snapshot>& snap) const;
  // The directory the project file finder searches: the project's root, the scope project's, or
  // the default project root; or the failure to answer (status not 0).
  struct projectRoot {
    std::string root;
    int status = 0;
    std::string code, message;
  };
  projectRoot projectRootOf(const Context& ctx, std::string_view project_id) const;

  // The session's summary: every threadMeta key, and pendingApprovals from pending.
  json::Ordered metaOf(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                       const std::optional<storage::PendingApproval>& pending,
                       const std::string& project_id) const;
  // "running", "waiting_approval", or "idle" (also for a session the runtime cannot read).
  std::string stateOf(const Context& ctx, const std::shared_ptr<storage::Session>& s) const;
  // The live configuration's default agent; "" while none is loaded.
  std::string defaultAgent() const;
  // The stored agent id, else the default agent, which is then stored into the session.
  std::string activeAgentID(storage::Session& s) const;

  // Answers with the error body; a status of 500 or more is logged first with the cause.
  void v2Err(httpserver::Context& c, int status, std::string message, std::string code, std::string kind,
             std::string hint, bool retryable, std::optional<Error> cause) const;
  // Status, message, code and retryable by the error table.
  void v2FailErr(httpserver::Context& c, const Error& err) const;
  // 500 "internal error", the cause logged.
  void v2FailInternal(httpserver::Context& c, const Error& cause) const;
  // The live configuration; or none, once 503 config_unavailable has been answered.
  spec::ConfigPtr requireConfig(httpserver::Context& c) const;

  // What a route reads of a request body: the limit and the code of its 413 answer.
  enum class Body { json, upload };
  httpserver::RouteOptions bodyLimits(Body body) const;

  // POST /v2/fs/pick-directory (pickdir.cc); public, so that a test can call it with a remote
  // address that no test may send traffic from.
  void v2PickDirectory(httpserver::Context& c);

 private:
  Server(std::shared_ptr<run::Runtime> rt, std::shared_ptr<storage::SessionManager> sm,
         std::shared_ptr<httpserver::Server> h, logging::Logger log);

  void registerRoutes();
  void registerV2Routes();
  void guardMiddleware(httpserver::Context& c) const;

  // --- Route handlers ------------------------------------------------------------------------------
  void v2Health(httpserver::Context& c);
  void v2UploadFiles(httpserver::Context& c);
  void v2ListFiles(httpserver::Context& c);
  void v2RawFile(httpserver::Context& c);
  void v2DeleteFile(httpserver::Context& c);
  void v2ProjectFiles(httpserver::Context& c);
  void v2Projects(httpserver::Context& c);
  void v2CreateProject(httpserver::Context& c);
  void v2UpdateProject(httpserver::Context& c);
  void v2DeleteProject(httpserver::Context& c);

  // Run streaming, attach, the session event stream and the slash commands (run_stream.cc,
  // run_start.cc, session_events.cc, commands.cc).
  void v2Run(httpserver::Context& c);
  void v2SessionEvents(httpserver::Context& c);
  void v2Commands(httpserver::Context& c);
  void attachRun(httpserver::Context& c, const std::string& session_id, const std::string& run_id);
  Result<std::shared_ptr<run::Turn>> startRun(const Context& ctx, storage::Session& s, const runInput& in);
  // Relays the turn's events until its publisher closes, then waits for its archive and release;
  // no thread is held while it waits, and the handler may return at once.
  void streamTurn(const std::shared_ptr<transport::SSEStream>& stream, const std::string& session_id,
                  const std::shared_ptr<run::Turn>& turn) const;
  void reportRunStartFailure(transport::SSEStream& stream, const Error& err) const;
  Duration startTimeout() const;

  // The files of an upload request stored and the request answered; names gets the display name
  // of every stored file.
  void receiveUploads(httpserver::Context& c, const std::shared_ptr<storage::Session>& s,
                      std::map<std::string, std::string>& names);
  // One upload recoded and stored: its uploadedFile, or none once the failure was answered. The
  // display name is added to names, for the index written once per request.
  std::optional<json::Ordered> storeUpload(httpserver::Context& c, const std::shared_ptr<storage::Session>& s,
                                           const std::string& sent, std::string bytes,
                                           std::map<std::string, std::string>& names);
  // imaging::recode's bytes, decoded in one of the server's decode slots: a picture over the pixel
  // limit, or one that does not decode, is logged (as shown_as) and kept as it came.
  Result<std::string> recodePicture(const Context& ctx, std::string_view name, std::string bytes,
                                    int max_edge, int64_t budget, std::string_view shown_as) const;
  // The failure of recodePicture answered: 503 when no decode slot came free, else 500.
  void recodeFailed(httpserver::Context& c, const Error& err) const;

  // Sessions (sessions.cc, sessions_change.cc), their activity (activity.cc, activity_runs.cc) and
  // the runtime view (runtime_view.cc).
  void v2CreateSession(httpserver::Context& c);
  void v2ListSessions(httpserver::Context& c);
  void v2GetSession(httpserver::Context& c);
  void v2RenameSession(httpserver::Context& c);
  void v2SwitchAgent(httpserver::Context& c);
  void v2SetAuthorization(httpserver::Context& c);
  void v2DeleteSession(httpserver::Context& c);
  void v2Messages(httpserver::Context& c);
  void v2Abort(httpserver::Context& c);
  void v2Compact(httpserver::Context& c);
  void v2SessionRuns(httpserver::Context& c);
  void v2SessionRun(httpserver::Context& c);
  void v2Operations(httpserver::Context& c);
  void v2Runtime(httpserver::Context& c);

  // A declared agent id, trimmed; or an error that is ErrAgentNotFound.
  Result<std::string> resolveAgentID(std::string_view id) const;
  // Why the agent of a session may not change now (ErrSessionNotIdle); none when it may.
  std::optional<Error> ensureAgentIdle(const Context& ctx, const std::shared_ptr<storage::Session>& s) const;
  // The runtime's status of the session; none when it cannot read the session.
  std::optional<run::SessionStatus> statusOf(const Context& ctx, const std::string& session_id) const;
  static std::string stateWord(const std::optional<run::SessionStatus>& st);
  // metaOf with a status already read.
  json::Ordered metaOf(const std::shared_ptr<storage::Session>& s,
                       const std::optional<storage::PendingApproval>& pending, const std::string& project_id,
                       const std::optional<run::SessionStatus>& st) const;
  // A row of the operation log written by the user.
  static storage::Operation userOperation(std::string_view kind);
  // Records a new session in the project; the project, or "" when the table write failed (logged).
  std::string attachProject(const Context& ctx, storage::Session& s, const std::string& project) const;
  // The session's project in the snapshot; "" when none.
  static std::string projectOf(const std::optional<projects::Snapshot>& snap, const std::string& session_id);
  // 200 with metaOf of the session, its pending approval and its project.
  void answerDetail(httpserver::Context& c, const std::shared_ptr<storage::Session>& s) const;

  // Introspection views, settings, secrets (views.cc, config_view.cc, settings.cc, secrets.cc).
  void v2Agents(httpserver::Context& c);
  void v2AgentDetail(httpserver::Context& c);
  void v2Skills(httpserver::Context& c);
  void v2MCPServers(httpserver::Context& c);
  void v2Config(httpserver::Context& c);
  void v2SettingsManifest(httpserver::Context& c);
  void v2SettingsItem(httpserver::Context& c);
  void v2SettingsSave(httpserver::Context& c);
  void v2SettingsDelete(httpserver::Context& c);
  void v2SettingsValidate(httpserver::Context& c);
  void v2Secrets(httpserver::Context& c);
  void v2SecretWrite(httpserver::Context& c);
  void v2SecretDelete(httpserver::Context& c);
  void v2SecretGroupDelete(httpserver::Context& c);

  // Every agent of cfg in byte order, or only the one named only; with the detail keys when
  // detail is set.
  json::Ordered agentViews(const spec::Config& cfg, bool detail,
                           std::optional<std::string_view> only = std::nullopt) const;
  json::Ordered skillViews() const;
  // The configuration service, or none once 503 config_unavailable has been answered.
  spec::Service* requireSettings(httpserver::Context& c) const;
  void settingsApplied(httpserver::Context& c, spec::Service& svc, const std::string& path,
                       const std::string& revision) const;
  bool watchEnabled() const;
  std::shared_ptr<spec::SecretStore> secretStore() const;
  Result<std::string> pickDirectory(const Context& ctx, std::string_view start) const;

  std::shared_ptr<run::Runtime> rt_;
  std::shared_ptr<storage::SessionManager> sm_;
  std::shared_ptr<httpserver::Server> h_;
  StreamFactory newStream_;
  logging::Logger log_;
  std::optional<Guard> guard_;
  ConfigSource cfgFn_;
  std::shared_ptr<spec::Service> cfgSvc_;
  std::shared_ptr<projects::Registry> projects_;
  std::string scopeProjectID_;
  std::shared_ptr<ToolsSource> toolsFn_;
  std::shared_ptr<MCPSource> mcpFn_;
  std::shared_ptr<ContextSource> contextsFn_;
  std::shared_ptr<CompactorSource> compactorFn_;
  LogLevelSource logLevelFn_;
  StartTimeoutSource startTimeoutFn_;
  PoolSource poolFn_;
  SkillsSource skillsFn_;
  PickDirFn pickDirFn_;
  std::string staticFS_;
  std::shared_ptr<const webui::FileSystem> embedded_;
  std::string embedPrefix_;
  httpserver::Handler spa_;
  std::once_flag registered_;
  // Shared by every request, each safe for concurrent use.
  std::shared_ptr<imaging::DecodeSlots> decodes_;
  std::shared_ptr<PreviewCache> previews_;
};

}  // namespace tessarune::api
