// The MCP server manager: one entry per server that the running configuration's agents mount.
//
// A server is started in a background task the first time something needs it, its tools are
// listed, and re-listed once the listing has aged; a changed declaration restarts it, a failed start
// waits out a back-off, a server that a tool call marked broken is forgotten, and Close ends them
// all. Builds never wait for a start: a server that is still starting is not offered yet. Only a
// resume whose approved calls need a server waits for it (Await), at most its start timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "mcp/mcp.h"
#include "spec/config.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// The manager reads of a configuration generation its MCP declarations and the servers that some
// agent mounts.
using MCPConfig = spec::Config;
using MCPConfigPtr = spec::ConfigPtr;

// Compared by identity through wrapping by the tool provider and the status views.
extern const Error ErrServerStarting;    // "the server is starting"
extern const Error ErrServerNotStarted;  // "the server is not started"

using Clock = std::chrono::steady_clock;
using ClientPtr = std::shared_ptr<mcp::Client>;

// Starts a client: the start context carries the start deadline; the life context is the one the
// client (for stdio, the child) lives in.
using StartFn = std::function<Result<ClientPtr>(const Context& start, const Context& life,
                                                const decl::MCPServerCfg& cfg, const logging::Logger& log)>;

enum class mcpState { not_started, starting, ready, failed };

// Tasks that may outlive the call that started them; waited for before the manager goes.
class Tasks {
 public:
  void go(std::function<void()> fn);
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

class mcpEntry : public std::enable_shared_from_this<mcpEntry> {
 public:
  struct View {
    ClientPtr client;
    std::vector<std::string> tools;
    std::optional<Error> err;
  };

  mcpEntry(std::string name, logging::Logger log, Context life, std::function<Clock::time_point()> now)
      : name_(std::move(name)), log_(std::move(log)), life_(std::move(life)), now_(std::move(now)) {}

  // Starts the server in a task of its own when one is due (see the class comment).
  void dispatch(const decl::MCPServerCfg& cfg, const StartFn& start, Tasks& tasks);
  View view();
  // Returns once no start is under way, or when ctx ends.
  void awaitStart(const Context& ctx);
  // Lists the tools again; the entry keeps them only when the listing succeeded.
  Result<std::vector<std::string>> list(const Context& ctx);
  // A client exists and its tools were listed 30 seconds ago or more.
  bool stale();
  std::vector<std::string> lastTools();
  // lastTools while the server runs the declaration of this fingerprint (mcpFingerprint), else none.
  std::vector<std::string> toolsOfDeclaration(const std::string& fingerprint);
  // Forgets the client and its tools, kills a stdio child and closes the client.
  void close();
  // close, when the server is up: a server that is starting or stopped has no client a call could
  // have failed on. A caller holding the call lock cannot see the server restarted meanwhile (a start
  // lists its tools under that lock), so the client it is told of is the one that failed.
  void markBroken();

  // Serialises traffic to a stdio server: every tool call and every listing the manager makes.
  std::mutex& call_mutex() { return callMu_; }

 private:
  void runStart(Context ctx, CancelFunc cancel, decl::MCPServerCfg cfg, std::string fingerprint,
                StartFn start);
  Result<std::vector<std::string>> listClient(const Context& ctx, const ClientPtr& client, bool serial);

  const std::string name_;
  const logging::Logger log_;
  const Context life_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;  // guards every field below
  std::string fingerprint_;
  ClientPtr cli_;
  std::vector<std::string> tools_;
  Clock::time_point listedAt_{};
  std::optional<Error> err_;
  bool serial_ = false;
  mcpState state_ = mcpState::not_started;
  Clock::time_point lastAttempt_{};
  CancelFunc cancel_;  // ends the context of the current start and its client
  Signal started_;     // of the current start: closed once it ended, successful or not

  std::mutex startMu_;  // one start decision at a time; before mu_
  std::mutex callMu_;   // before mu_
};

class mcpManager {
 public:
  // Without a logger, a text logger on standard error.
  explicit mcpManager(std::optional<logging::Logger> log = std::nullopt);
  ~mcpManager();
  mcpManager(const mcpManager&) = delete;
  mcpManager& operator=(const mcpManager&) = delete;

  // Returns at once; a background task dispatches every mounted server that has a declaration.
  void Warm(MCPConfigPtr cfg);
  // Re-lists the ready servers whose listing has aged; true when a list changed. Never starts one.
  bool Refresh(const Context& ctx, const MCPConfig* cfg);
  struct ToolsView {
    ClientPtr client;
    std::vector<std::string> tools;
  };
  // Dispatches the server when a start is due, then answers its state: its client and tool names
  // when ready, else the start error, ErrServerStarting or ErrServerNotStarted.
  Result<ToolsView> Tools(const decl::MCPServerCfg& cfg);
  // Tools, after waiting for a start under way (one Tools dispatches included) for at most the
  // server's start timeout and as long as ctx allows: ok once the server is up, else what Tools
  // answers then.
  Result<void> Await(const Context& ctx, const decl::MCPServerCfg& cfg);
  // The server's tool names as last listed; empty for a server without an entry (none is made).
  std::vector<std::string> ToolsOf(const std::string& server);
  // ToolsOf while the server runs this very declaration; empty while it still runs an older one
  // (its secrets or command changed and the restart is due or under way), whose tools an agent of
  // the new declaration cannot mount yet.
  std::vector<std::string> ToolsFor(const decl::MCPServerCfg& cfg);
  // The server's client while it is up, else the error Tools would answer; starts nothing.
  Result<ClientPtr> clientOf(const std::string& server);
  // A function that marks the server broken when called.
  std::function<void()> markBroken(const std::string& server);
  // The serial lock of the server's entry, for the tool wrappers of stdio servers; it keeps the
  // entry alive, which outlives restarts and Close.
  std::shared_ptr<std::mutex> call_mutex(const std::string& server);
  // "name=tool,tool;" for every mounted server, ascending, from the lists in memory (ToolsFor of
  // its declaration).
  std::string surfaceHash(const MCPConfig* cfg);
  // Ends every start, kills every child and closes every client; later starts fail at once.
  void Close();

  // The start operation; tests replace it.
  StartFn start;
  // The clock behind back-off and listing age; tests replace it before the first use.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::shared_ptr<mcpEntry> entry(const std::string& name);

  std::mutex mu_;  // guards entries_
  std::map<std::string, std::shared_ptr<mcpEntry>> entries_;
  logging::Logger log_;
  Context ctx_;
  CancelFunc cancel_;
  Tasks tasks_;
};

// --- Starting and stopping clients ----------------------------------------------------------------

Duration start_timeout(const decl::MCPServerCfg& cfg);
Result<ClientPtr> startMCPClient(const Context& start, const Context& life, const decl::MCPServerCfg& cfg,
                                 const logging::Logger& log);
// Our environment in its order, then the declaration's env in ascending key order (a later entry
// wins, so the declaration does).
std::vector<std::string> mcpChildEnv(const decl::MCPServerCfg& cfg);
// Every field that a restart depends on; tools, allows and writes are not among them.
std::string mcpFingerprint(const decl::MCPServerCfg& cfg);

// Rewrites the records of a stdio client: the stop of its reader at teardown is Debug, and every
// message gets the prefix "[mcp] ".
class mcpCommandHandler final : public logging::Handler {
 public:
  explicit mcpCommandHandler(std::shared_ptr<logging::Handler> inner) : inner(std::move(inner)) {}
  bool enabled(const Context& ctx, logging::Level level) const override;
  Result<void> handle(const Context& ctx, const logging::Record& record) override;
  std::shared_ptr<logging::Handler> with_attrs(std::shared_ptr<logging::Handler> self,
                                               std::vector<logging::Attr> attrs) override;
  std::shared_ptr<logging::Handler> with_group(std::shared_ptr<logging::Handler> self,
                                               std::string name) override;

  std::shared_ptr<logging::Handler> inner;
};

}  // namespace tessarune::build
