// The tools of the MCP servers that agents mount, and the status of those servers.
//
// A snapshot mounts every server in use once (mcpToolProvider): the server's tools are listed, kept
// by the declaration's `tools` filter, named by the exposed-name rule (mcp_names.h) and wrapped.
// Every call goes to the server's current client, looked up in the manager at call time, so a pooled
// agent keeps working after its server restarted with the same tools. The tools of a stdio server
// run one call at a time per server, under the declaration's call timeout; a call that fails on the
// transport or the protocol marks the server broken, while a result the server flags as an error,
// a timed-out call and a cancelled one leave it running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "build/mcp_manager.h"
#include "build/policy.h"
#include "build/registry.h"
#include "framework/decorator.h"
#include "mcp/mcp.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// --- Plans -----------------------------------------------------------------------------------------

inline constexpr std::string_view kReasonNameTooLong = "name_too_long";
inline constexpr std::string_view kReasonNameCollision = "name_collision";

// One offered tool of one server.
struct mcpToolPlan {
  std::string Server;
  std::string Own;      // the server's own name
  std::string Exposed;  // what agents see
  std::string Reason;   // empty when mounted, else why it is skipped
  friend bool operator==(const mcpToolPlan&, const mcpToolPlan&) = default;
};

struct mcpServerPlan {
  std::string Server;
  std::string Transport;
  std::vector<mcpToolPlan> Tools;  // in the server's order, filtered by the `tools` list
};

// A tool the `tools` list does not name exactly is left out; an exposed name above
// kMCPExposedNameMax bytes is skipped as too long; one an earlier tool of the server already took
// is skipped as a collision.
mcpServerPlan mcpPlan(const decl::MCPServerCfg& cfg, const std::vector<std::string>& names);

// --- The adapter over an MCP client ------------------------------------------------------------------

// Sees every call's result before it is encoded, and may change it.
using mcpResultHandler =
    std::function<Result<mcp::CallResult>(const Context&, std::string_view tool, mcp::CallResult)>;
// The client a call goes to.
using mcpClientFn = std::function<Result<ClientPtr>()>;

// Found with is() in the error of a call whose result the server flagged as an error.
extern const Error ErrMCPResultIsError;  // "the mcp server flagged the result as an error"

struct mcpAdapterConfig {
  ClientPtr client;                            // lists the tools
  mcpClientFn current;                         // the client of each call; empty: client
  std::vector<std::string> names;              // the tools wanted; empty: every tool
  mcpResultHandler handler;                    // may be empty
  std::map<std::string, std::string> headers;  // sent with the listing and every call
};

// One invokable tool per listed tool that names wants, under the server's own name, description and
// input schema. A failed listing fails with "list mcp tools fail: %w". A call sends the arguments
// as given ("{}" when empty) and answers the handled result as JSON; it fails with "failed to call
// mcp tool: %w", or, for a result flagged as an error, "failed to call mcp tool, mcp server return
// error: %s" with the result's JSON (which `is` ErrMCPResultIsError).
Result<std::vector<ToolPtr>> mcpAdapterTools(const Context& ctx, const mcpAdapterConfig& cfg);

// The byte budget of text in one result.
inline constexpr int64_t kMCPResultBytes = 20000;

// Walks the content items counting text bytes; the text item that crosses maxBytes keeps what is
// left of the budget, cut on a character boundary, followed by "\n\n[truncated: %d more bytes]",
// and nothing after it is touched. Other items pass and count nothing; maxBytes of 0 or less
// passes everything.
mcpResultHandler capMCPToolResult(int64_t maxBytes);

// --- Wrappers ---------------------------------------------------------------------------------------

// An MCP tool under its exposed name; description, parameters and answers are the wrapped tool's.
class mcpTool final : public framework::InvokableDecorator {
 public:
  mcpTool(ToolPtr inner, std::string exposed)
      : InvokableDecorator(std::move(inner)), exposed_(std::move(exposed)) {}
  Result<framework::ToolInfo> info(const Context& ctx) const override;

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions& opts) const override;
  std::string exposed_;
};

// A tool of a stdio server: holds the server's call lock for the whole call, bounds it by timeout
// (none when zero or less), and calls onFailure, still holding the lock, when it failed for another
// reason than its deadline, a cancellation or a result flagged as an error.
class serialTool final : public framework::InvokableDecorator {
 public:
  serialTool(ToolPtr inner, std::shared_ptr<std::mutex> mu, Duration timeout, std::function<void()> onFailure)
      : InvokableDecorator(std::move(inner)),
        mu_(std::move(mu)),
        timeout_(timeout),
        onFailure_(std::move(onFailure)) {}

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions& opts) const override;
  std::shared_ptr<std::mutex> mu_;
  Duration timeout_;
  std::function<void()> onFailure_;
};

// --- The provider -----------------------------------------------------------------------------------

// "mcp": the tools of every server in use that is up, server after server in ascending order. A
// server still starting or not started is left out silently, one whose start failed with the
// warning "[mcp] the server is unreachable". Never fails.
class mcpToolProvider final : public toolProvider {
 public:
  explicit mcpToolProvider(mcpManager* mgr) : mgr_(mgr) {}
  std::string ID() const override { return "mcp"; }
  bool Optional() const override { return true; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;

  // The wrapped tools of one server that is up, over its client and listed names. Logs every
  // skipped tool and every `tools` or `writes` entry the server lacks; a server whose tools cannot
  // be read (within its start timeout) contributes none.
  std::vector<ToolPtr> mount(const Context& ctx, const decl::MCPServerCfg& cfg, const ClientPtr& client,
                             const std::vector<std::string>& names, const logging::Logger& log) const;

 private:
  mcpManager* mgr_;  // may be none: no tools
};

// --- Status views -----------------------------------------------------------------------------------

inline constexpr std::string_view kMCPReady = "ready";
inline constexpr std::string_view kMCPStarting = "starting";
inline constexpr std::string_view kMCPUnreachable = "unreachable";
inline constexpr std::string_view kMCPUnused = "unused";
inline constexpr std::string_view kMCPToolAvailable = "available";
inline constexpr std::string_view kMCPToolBlocked = "blocked";
inline constexpr std::string_view kMCPToolSkipped = "skipped";

struct MCPToolView {
  std::string Name;  // the server's own
  std::string ExposedName;
  std::string Tier;  // "allow" or "ask"
  std::string Status;
  std::string Reason;  // "tools" or "mcps" when blocked, the skip reason when skipped
  friend bool operator==(const MCPToolView&, const MCPToolView&) = default;
};

struct MCPServerView {
  std::string Name;
  std::string Transport;
  std::string Status;
  std::string Error;  // the start error when unreachable
  std::vector<MCPToolView> Tools;
};

// One view per plan, in order; table may be none (nothing is blocked).
std::vector<MCPToolView> mcpToolViews(const Policy& policy, const Table* table, const mcpServerPlan& plan);

}  // namespace tessarune::build
