/*
 * Starts, lists, restarts and closes MCP servers in the background, while builds read their state
 * without waiting for a start. The manager maps a server name to an entry; dispatch decides under
 * startMu_ whether a start is due, and runStart, in a counted thread, connects, lists the tools
 * and publishes the outcome under mu_. Readers take a snapshot through view. Slow work such as
 * connecting, listing and closing happens with mu_ released. The entries' contexts derive from the
 * manager's own, so Close cancels that one, closes the entries and waits for the tasks.
 */
#include "build/mcp_manager.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "obs/obs.h"

namespace tessarune::build {

const Error ErrServerStarting("the server is starting");
const Error ErrServerNotStarted("the server is not started");

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(30);

}  // namespace

void Tasks::go(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so a wait that follows at once cannot miss the task.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    --running_;
    // Notified under the lock: wait cannot return, and the Tasks object cannot go away, until cv_
    // is no longer needed here.
    cv_.notify_all();
  }).detach();
}

void Tasks::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

// --- mcpEntry ---------------------------------------------------------------------------------------

void mcpEntry::dispatch(const decl::MCPServerCfg& cfg, const StartFn& start, Tasks& tasks) {
  // Held through the whole decision, so two callers cannot both find a start due. The state is
  // copied out of mu_ because close below locks mu_ itself.
  std::lock_guard start_lock(startMu_);
  const std::string fp = mcpFingerprint(cfg);
  mcpState state;
  std::string current;
  Clock::time_point last;
  bool has_client;
  {
    std::lock_guard lock(mu_);
    state = state_;
    current = fingerprint_;
    last = lastAttempt_;
    has_client = cli_ != nullptr;
  }
  if (state == mcpState::starting) return;
  if (state == mcpState::ready && has_client && current == fp) return;
  // A changed declaration does not cut the back-off short.
  if (state == mcpState::failed && now_() - last < start_timeout(cfg)) return;
  if (has_client) close();

  auto [ctx, cancel] = with_cancel(life_);
  Signal started;
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    state_ = mcpState::starting;
    err_.reset();
    started_ = started;
  }
  log_.info("[mcp] the server is starting", {{"server", name_}, {"transport", cfg.Transport}});
  // self keeps the entry alive through the start even if the manager drops it, and started closes
  // after runStart, so a woken waiter finds the outcome already stored.
  tasks.go([self = shared_from_this(), ctx, cancel, cfg, fp, start, started]() mutable {
    self->runStart(ctx, cancel, cfg, fp, start);
    started.close();
  });
}

void mcpEntry::runStart(Context ctx, CancelFunc cancel, decl::MCPServerCfg cfg, std::string fingerprint,
                        StartFn start) {
  // The start timeout bounds connecting, initializing and the first listing together.
  auto [start_ctx, release] = with_timeout(ctx, start_timeout(cfg));
  const bool serial = cfg.Transport == "stdio";
  std::vector<std::string> names;
  std::optional<Error> failure;
  auto client = start(start_ctx, ctx, cfg, log_);
  if (!client) {
    failure = client.error();
  } else if (auto listed = listClient(start_ctx, *client, serial); !listed) {
    failure = listed.error();
  } else if (ctx.done()) {
    failure = context_error(ctx);  // closed while the first listing was under way
  } else {
    names = std::move(*listed);
  }
  {
    std::lock_guard lock(mu_);
    lastAttempt_ = now_();
    if (failure) {
      state_ = mcpState::failed;
      err_ = failure;
      cli_.reset();
      tools_.clear();
      listedAt_ = {};
      cancel_ = {};
    } else {
      state_ = mcpState::ready;
      err_.reset();
      cli_ = *client;
      tools_ = names;
      listedAt_ = lastAttempt_;
      fingerprint_ = fingerprint;
      serial_ = serial;
    }
  }
  if (failure) {
    cancel();  // a stdio child started in ctx dies with it
    log_.warn("[mcp] the server did not start",
              {{"server", name_}, {"transport", cfg.Transport}, {"err", *failure}});
  } else {
    log_.info("[mcp] the server is up",
              {{"server", name_}, {"transport", cfg.Transport}, {"tools", names.size()}});
  }
  release();
}

void mcpEntry::awaitStart(const Context& ctx) {
  Signal started;
  {
    std::lock_guard lock(mu_);
    if (state_ != mcpState::starting) return;
    // Copied so that the wait happens without mu_, which runStart needs to store its outcome.
    started = started_;
  }
  started.wait(ctx);
}

// serial comes in as an argument because serial_ is not set until the first listing has succeeded.
Result<std::vector<std::string>> mcpEntry::listClient(const Context& ctx, const ClientPtr& client,
                                                      bool serial) {
  if (!client) return fail(ErrServerNotStarted);
  std::unique_lock<std::mutex> call_lock;
  if (serial) call_lock = std::unique_lock(callMu_);
  auto tools = TRY(client->list_tools(ctx));
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (auto& t : tools) names.push_back(std::move(t.name));
  return names;
}

Result<std::vector<std::string>> mcpEntry::list(const Context& ctx) {
  ClientPtr client;
  bool serial;
  {
    std::lock_guard lock(mu_);
    client = cli_;
    serial = serial_;
  }
  if (!client) return fail(ErrServerNotStarted);
  auto names = TRY(listClient(ctx, client, serial));
  std::lock_guard lock(mu_);
  // A server closed or restarted meanwhile keeps what its new state says.
  if (cli_ == client) {
    tools_ = names;
    listedAt_ = now_();
  }
  return names;
}

mcpEntry::View mcpEntry::view() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case mcpState::ready:
      return {cli_, tools_, std::nullopt};
    case mcpState::failed:
      return {nullptr, tools_, err_};
    case mcpState::starting:
      return {nullptr, tools_, ErrServerStarting};
    case mcpState::not_started:
      break;
  }
  return {nullptr, {}, ErrServerNotStarted};
}

// A failed re-listing leaves listedAt_ alone, so the server stays stale and the next Refresh tries
// again.
bool mcpEntry::stale() {
  std::lock_guard lock(mu_);
  return cli_ != nullptr && now_() - listedAt_ >= kStaleAfter;
}

std::vector<std::string> mcpEntry::lastTools() {
  std::lock_guard lock(mu_);
  return tools_;
}

std::vector<std::string> mcpEntry::toolsOfDeclaration(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  return fingerprint_ == fingerprint ? tools_ : std::vector<std::string>{};
}

// Takes the client and the cancel function out under the lock, so of two concurrent calls only one
// gets the client, and does the slow part after it. The state becomes not_started rather than
// failed, so the next dispatch starts without a back-off.
void mcpEntry::close() {
  ClientPtr client;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    client = std::exchange(cli_, nullptr);
    cancel = std::exchange(cancel_, {});
    tools_.clear();
    listedAt_ = {};
    state_ = mcpState::not_started;
  }
  cancel();  // a stdio child dies with its context
  if (client) (void)client->close();
}

void mcpEntry::markBroken() {
  {
    std::lock_guard lock(mu_);
    if (!cli_) return;
  }
  close();
}

// --- mcpManager -------------------------------------------------------------------------------------

mcpManager::mcpManager(std::optional<logging::Logger> log)
    : start(startMCPClient), log_(log ? *log : obs::New(std::make_shared<obs::FdWriter>(2))) {
  std::tie(ctx_, cancel_) = with_cancel(Context());
}

mcpManager::~mcpManager() {
  Close();
}

// Makes the entry on first use, not started. The clock is handed over at that moment, so a later
// change of now does not reach an existing entry.
std::shared_ptr<mcpEntry> mcpManager::entry(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& e = entries_[name];
  if (!e) e = std::make_shared<mcpEntry>(name, log_, ctx_, now);
  return e;
}

void mcpManager::Warm(MCPConfigPtr cfg) {
  if (!cfg) return;
  // Starts dispatched here are counted before this task ends, so the wait in Close cannot see zero
  // in between.
  tasks_.go([this, cfg] {
    for (const auto& name : cfg->MCPServersInUse()) {
      auto it = cfg->MCPs.find(name);
      if (it != cfg->MCPs.end()) entry(name)->dispatch(it->second, start, tasks_);
    }
  });
}

bool mcpManager::Refresh(const Context& ctx, const MCPConfig* cfg) {
  if (cfg == nullptr) return false;
  bool changed = false;
  for (const auto& name : cfg->MCPServersInUse()) {
    auto it = cfg->MCPs.find(name);
    if (it == cfg->MCPs.end()) continue;
    auto e = entry(name);
    if (!e->stale()) continue;
    const auto before = e->lastTools();
    // Bounded like a start, so one hung server cannot hold up every build behind it.
    auto [list_ctx, release] = with_timeout(ctx, start_timeout(it->second));
    auto after = e->list(list_ctx);
    release();
    // A failed listing is no change, but a new order is: {a, b} against {b, a} counts here, though
    // surfaceHash sorts it away.
    if (after && *after != before) changed = true;
  }
  return changed;
}

Result<mcpManager::ToolsView> mcpManager::Tools(const decl::MCPServerCfg& cfg) {
  auto e = entry(cfg.Name);
  e->dispatch(cfg, start, tasks_);
  auto v = e->view();
  if (v.err) return fail(*v.err);
  return ToolsView{v.client, std::move(v.tools)};
}

Result<void> mcpManager::Await(const Context& ctx, const decl::MCPServerCfg& cfg) {
  auto e = entry(cfg.Name);
  e->dispatch(cfg, start, tasks_);
  auto [bounded, release] = with_timeout(ctx, start_timeout(cfg));
  e->awaitStart(bounded);
  release();
  // If the wait ran out first, the view still says starting and ErrServerStarting is the answer.
  if (auto v = e->view(); v.err) return fail(*v.err);
  return ok();
}

std::vector<std::string> mcpManager::ToolsOf(const std::string& server) {
  std::shared_ptr<mcpEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(server);
    if (it == entries_.end()) return {};
    e = it->second;
  }
  return e->lastTools();
}

std::vector<std::string> mcpManager::ToolsFor(const decl::MCPServerCfg& cfg) {
  std::shared_ptr<mcpEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(cfg.Name);
    if (it == entries_.end()) return {};
    e = it->second;
  }
  return e->toolsOfDeclaration(mcpFingerprint(cfg));
}

Result<ClientPtr> mcpManager::clientOf(const std::string& server) {
  auto v = entry(server)->view();
  if (v.err) return fail(*v.err);
  return v.client;
}

std::function<void()> mcpManager::markBroken(const std::string& server) {
  auto e = entry(server);
  // Holds the entry and not the manager, so it may be called after Close, when it finds no client
  // and does nothing.
  return [e] { e->markBroken(); };
}

std::shared_ptr<std::mutex> mcpManager::call_mutex(const std::string& server) {
  auto e = entry(server);
  // An aliasing pointer: it points at the mutex but shares ownership of the entry that contains
  // it.
  return std::shared_ptr<std::mutex>(e, &e->call_mutex());
}

std::string mcpManager::surfaceHash(const MCPConfig* cfg) {
  if (cfg == nullptr) return {};
  std::string out;
  for (const auto& name : cfg->MCPServersInUse()) {
    const auto decl = cfg->MCPs.find(name);
    auto tools = decl == cfg->MCPs.end() ? ToolsOf(name) : ToolsFor(decl->second);
    // Sorted so that a server's listing order does not matter: docs with the tools read and find
    // gives "docs=find,read;", and without tools "docs=;".
    std::ranges::sort(tools);
    out += name + "=" + text::join(tools, ",") + ";";
  }
  return out;
}

void mcpManager::Close() {
  cancel_();
  std::map<std::string, std::shared_ptr<mcpEntry>> taken;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but closed outside it, so a Warm task still running can get through
    // entry; what it makes there has a cancelled context.
    taken.swap(entries_);
  }
  for (auto& [name, e] : taken) e->close();
  // Starts in flight end at once with the cancelled context; wait so that none outlives us.
  tasks_.wait();
}

}  // namespace tessarune::build
