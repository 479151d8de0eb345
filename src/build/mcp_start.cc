/*
 * Starts one MCP client for a declaration and makes the string that shows whether a declaration
 * has changed. startMCPClient picks the transport, connects and runs the initialize handshake
 * under the start deadline; if the handshake fails, the client is torn down before the error is
 * returned. A stdio child gets its environment from mcpChildEnv, and its client logs through
 * mcpCommandHandler, which marks the records and softens one of them. dispatch in the manager
 * compares the strings of mcpFingerprint to decide on a restart.
 */
#include <thread>

#include "base/sync.h"
#include "base/text.h"
#include "build/mcp_manager.h"
#include "obs/obs.h"

// POSIX leaves the declaration of environ to the program; inside the namespace it would name
// another variable.
extern char** environ;

namespace tessarune::build {
namespace {

constexpr auto kDefaultStartTimeout = std::chrono::seconds(30);
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::shared_ptr<logging::Handler> handler_or_default(const logging::Logger& log) {
  return log.handler() ? log.handler() : obs::New(std::make_shared<obs::FdWriter>(2)).handler();
}

Result<void> initializeMCPClient(const Context& ctx, mcp::Client& client) {
  mcp::InitializeParams params;
  params.protocol_version = std::string(mcp::kProtocolVersion);
  params.client = {"tessarune", "1"};
  auto r = client.initialize(ctx, params);
  if (!r) return fail(wrap("initialize the server", r.error()));
  return ok();
}

void killMCPChild(mcp::StdioTransport& transport, const logging::Logger& log) {
  // Read before the kill, for the warning; -1 is logged when there is no pid.
  const auto pid = transport.pid();
  if (auto r = transport.kill(); !r) {
    log.warn("[mcp] the child did not die", {{"pid", pid ? *pid : -1}, {"err", r.error()}});
  }
}

// Closes in a task of its own and waits at most kCloseGrace for it.
void closeMCPClient(const ClientPtr& client, const logging::Logger& log) {
  Signal done;
  // The task owns what it needs, so it may go on after we stop waiting.
  std::thread([client, done]() mutable {
    (void)client->close();
    done.close();
  }).detach();
  // A failed stdio start can thus return about five seconds past its own deadline.
  if (!done.wait_for(kCloseGrace)) {
    log.warn("[mcp] the teardown did not finish in time", {{"grace", text::format_duration(kCloseGrace)}});
  }
}

Result<ClientPtr> startStdioClient(const Context& start, const Context& life, const decl::MCPServerCfg& cfg,
                                   const logging::Logger& log) {
  // Both the transport and the client log through this wrapper, so the records of either get the
  // prefix and the softened teardown message.
  logging::Logger client_log(std::make_shared<mcpCommandHandler>(handler_or_default(log)));
  auto transport = std::make_shared<mcp::StdioTransport>(cfg.Command, mcpChildEnv(cfg), cfg.Args,
                                                         mcp::StdioOptions{.log = client_log});
  // The child lives in the life context, not the start deadline: it must outlive the start.
  auto client = mcp::Client::connect(life, transport, {.log = client_log});
  if (!client) {
    return fail(wrapf(client.error(), "start {}", text::quote(cfg.Command)));
  }
  if (auto init = initializeMCPClient(start, **client); !init) {
    // Killed first, so that the close does not have to deal with a child still running.
    killMCPChild(*transport, log);
    closeMCPClient(*client, log);
    return fail(init.error());
  }
  return *client;
}

Result<ClientPtr> startHTTPClient(const Context& start, const decl::MCPServerCfg& cfg) {
  auto transport = mcp::HttpTransport::open(cfg.URL, {.headers = cfg.Headers});
  if (!transport) {
    return fail(wrapf(transport.error(), "open {}", text::quote(cfg.URL)));
  }
  auto client = mcp::Client::connect(start, std::shared_ptr<mcp::Transport>(std::move(*transport)));
  if (!client) {
    return fail(wrapf(client.error(), "open {}", text::quote(cfg.URL)));
  }
  if (auto init = initializeMCPClient(start, **client); !init) {
    (void)(*client)->close();
    return fail(init.error());
  }
  return *client;
}

}  // namespace

Duration start_timeout(const decl::MCPServerCfg& cfg) {
  // Zero and negative timeouts count as unset and give the default.
  return cfg.Timeout.Value > Duration::zero() ? cfg.Timeout.Value : Duration(kDefaultStartTimeout);
}

Result<ClientPtr> startMCPClient(const Context& start, const Context& life, const decl::MCPServerCfg& cfg,
                                 const logging::Logger& log) {
  if (cfg.Transport == "http") return startHTTPClient(start, cfg);
  if (cfg.Transport == "stdio") return startStdioClient(start, life, cfg, log);
  return failf("unknown transport {}", text::quote(cfg.Transport));
}

std::vector<std::string> mcpChildEnv(const decl::MCPServerCfg& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Appended, not replaced: a variable set on both sides appears twice, the declared one last.
  for (const auto& [k, v] : cfg.Env) env.push_back(k + "=" + v);
  return env;
}

std::string mcpFingerprint(const decl::MCPServerCfg& cfg) {
  // The separators keep neighbouring values apart: the arguments a and b give a, byte 1, b, while
  // the single argument ab gives ab.
  const char nul = '\0', one = '\1';
  std::string fp;
  fp += cfg.Name + nul + cfg.Transport + nul + cfg.Command + nul;
  for (size_t i = 0; i < cfg.Args.size(); ++i) {
    if (i > 0) fp += one;
    fp += cfg.Args[i];
  }
  fp += nul + cfg.URL + nul;
  for (const auto& [k, v] : cfg.Env) fp += k + "=" + v + one;
  fp += nul;
  for (const auto& [k, v] : cfg.Headers) fp += k + "=" + v + one;
  // Both timeouts are part of the string, so changing either one restarts a running server at the
  // next dispatch.
  fp += nul + text::format_duration(cfg.Timeout.Value) + nul + text::format_duration(cfg.CallTimeout.Value);
  return fp;
}

bool mcpCommandHandler::enabled(const Context& ctx, logging::Level level) const {
  return inner->enabled(ctx, level);
}

Result<void> mcpCommandHandler::handle(const Context& ctx, const logging::Record& record) {
  logging::Record r = record;
  // Only an error record with this exact message and a matching err attribute is softened; the
  // kind is tested before the value is read as text.
  if (r.level == logging::kError && r.message == "Error reading from stdout") {
    for (const auto& a : r.attrs) {
      const auto kind = a.value.kind();
      const bool textual = kind == logging::Value::Kind::string || kind == logging::Value::Kind::error;
      if (a.key == "err" && textual && text::contains(a.value.str(), "file already closed")) {
        r.level = logging::kDebug;
        r.message = "stdio reader stopped on teardown";
        break;
      }
    }
    // Lowered below the level that let it through, it may no longer be wanted.
    if (r.level != record.level && !inner->enabled(ctx, r.level)) return ok();
  }
  r.message = "[mcp] " + r.message;
  return inner->handle(ctx, r);
}

std::shared_ptr<logging::Handler> mcpCommandHandler::with_attrs(std::shared_ptr<logging::Handler>,
                                                                std::vector<logging::Attr> attrs) {
  // Wrapped again, so a derived logger keeps the rewriting; inner gets its own pointer as self,
  // not the one of this wrapper.
  return std::make_shared<mcpCommandHandler>(inner->with_attrs(inner, std::move(attrs)));
}

std::shared_ptr<logging::Handler> mcpCommandHandler::with_group(std::shared_ptr<logging::Handler>,
                                                                std::string name) {
  return std::make_shared<mcpCommandHandler>(inner->with_group(inner, std::move(name)));
}

}  // namespace tessarune::build
