/*
 * Turns the tool names a server offers into a plan and the plan into wrapped tools that agents can
 * call. Provide asks the manager for each server in use and hands its client and names to mount,
 * which plans, lists the tools through the adapter and wraps them. A call to a stdio tool passes
 * through mcpTool, then serialTool, then the adapter's tool. The tools keep the raw manager
 * pointer for later client lookups, so the manager must outlive them.
 */
#include "build/mcp_tools.h"

#include <set>

#include "base/text.h"

namespace tessarune::build {
namespace {

// The entries of list that the server does not offer.
std::vector<std::string> lacking(const decl::List& list, const std::set<std::string, std::less<>>& offered) {
  std::vector<std::string> out;
  for (const std::string& name : list) {
    if (!offered.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace

mcpServerPlan mcpPlan(const decl::MCPServerCfg& cfg, const std::vector<std::string>& names) {
  mcpServerPlan plan{.Server = cfg.Name, .Transport = cfg.Transport, .Tools = {}};
  // The filter holds the server's own names, not the exposed ones: with names a, b, c and a filter
  // of b, the plan has b alone. An empty filter lets every name through.
  const std::set<std::string, std::less<>> filter(cfg.Tools.begin(), cfg.Tools.end());
  std::set<std::string, std::less<>> taken;
  for (const std::string& own : names) {
    if (!filter.empty() && !filter.contains(own)) continue;
    mcpToolPlan p{.Server = cfg.Name, .Own = own, .Exposed = mcpExposedName(cfg.Name, own), .Reason = ""};
    // A name of exactly kMCPExposedNameMax bytes still passes. Length is tested first, so a name
    // that is too long is never entered in taken. A name offered twice gives the same exposed name
    // twice, and the second is the collision.
    if (p.Exposed.size() > kMCPExposedNameMax) {
      p.Reason = kReasonNameTooLong;
    } else if (!taken.insert(p.Exposed).second) {
      p.Reason = kReasonNameCollision;
    }
    plan.Tools.push_back(std::move(p));
  }
  return plan;
}

Result<framework::ToolInfo> mcpTool::info(const Context& ctx) const {
  framework::ToolInfo info = TRY(InvokableDecorator::info(ctx));
  // Changes the returned description only; the wrapped tool keeps the server's own name, which is
  // why invoke needs no translation.
  info.name = exposed_;
  return info;
}

Result<std::string> mcpTool::invoke(const Context& ctx, std::string args,
                                    const framework::ToolOptions& opts) const {
  return invoke_inner(ctx, std::move(args), opts);
}

Result<std::string> serialTool::invoke(const Context& ctx, std::string args,
                                       const framework::ToolOptions& opts) const {
  // Locked before the time-out starts, so time spent waiting for another call to the same server
  // does not count against this call's limit.
  std::lock_guard lock(*mu_);
  Context call = ctx;
  CancelFunc release;
  if (timeout_ > Duration::zero()) std::tie(call, release) = with_timeout(ctx, timeout_);
  auto out = invoke_inner(call, std::move(args), opts);
  release();
  if (!out && onFailure_ && !is(out.error(), ErrDeadlineExceeded) && !is(out.error(), ErrCanceled) &&
      !is(out.error(), ErrMCPResultIsError)) {
    onFailure_();
  }
  return out;
}

Result<std::vector<ToolPtr>> mcpToolProvider::Provide(const Context& ctx, const toolEnv& env) const {
  std::vector<ToolPtr> out;
  // No configuration, no servers or no manager is an empty success, not an error.
  if (!env.cfg || env.cfg->MCPs.empty() || mgr_ == nullptr) return out;
  const logging::Logger& log = env.log;
  for (const std::string& name : env.cfg->MCPServersInUse()) {
    const auto it = env.cfg->MCPs.find(name);
    if (it == env.cfg->MCPs.end()) continue;
    const decl::MCPServerCfg& cfg = it->second;
    auto up = mgr_->Tools(cfg);
    if (!up) {
      if (is(up.error(), ErrServerStarting) || is(up.error(), ErrServerNotStarted)) continue;
      log.warn("[mcp] the server is unreachable",
               {{"server", name}, {"transport", cfg.Transport}, {"err", up.error()}});
      continue;
    }
    std::vector<ToolPtr> tools = mount(ctx, cfg, up->client, up->tools, log);
    out.insert(out.end(), tools.begin(), tools.end());
  }
  return out;
}

std::vector<ToolPtr> mcpToolProvider::mount(const Context& ctx, const decl::MCPServerCfg& cfg,
                                            const ClientPtr& client, const std::vector<std::string>& names,
                                            const logging::Logger& log) const {
  // The status views use the same planning function, so for the same names a tool skipped here is
  // shown there as skipped, with the same reason.
  const mcpServerPlan plan = mcpPlan(cfg, names);
  const std::set<std::string, std::less<>> offered(names.begin(), names.end());
  const std::string offers = text::join(names, ",");
  std::vector<std::string> wanted;
  for (const mcpToolPlan& p : plan.Tools) {
    if (p.Reason.empty()) {
      wanted.push_back(p.Own);
      continue;
    }
    log.warn("[mcp] tool skipped",
             {{"server", cfg.Name}, {"tool", p.Own}, {"exposed", p.Exposed}, {"reason", p.Reason}});
  }
  // Compared with all names the server offers, not the filtered plan, so a tool that is offered
  // but skipped is not also reported as absent.
  for (const std::string& tool : lacking(cfg.Tools, offered)) {
    log.warn("[mcp] the file asks for a tool the server does not have",
             {{"server", cfg.Name}, {"tool", tool}, {"offers", offers}});
  }
  for (const std::string& tool : lacking(cfg.Writes, offered)) {
    log.warn("[mcp] the file declares a writer the server does not have",
             {{"server", cfg.Name}, {"tool", tool}, {"offers", offers}});
  }

  // Bounded like a start: a server that stops answering must not hold up the build.
  auto [list_ctx, release] = with_timeout(ctx, start_timeout(cfg));
  // Copied into the callback below, which outlives this call and looks the client up by server
  // name.
  const std::string server = cfg.Name;
  // An empty wanted makes the adapter list every tool, but the loop over the plan then mounts none
  // of them.
  auto listed =
      mcpAdapterTools(list_ctx, {
                                    .client = client,
                                    .current = [mgr = mgr_, server] { return mgr->clientOf(server); },
                                    .names = wanted,
                                    .handler = capMCPToolResult(kMCPResultBytes),
                                    .headers = cfg.Headers,
                                });
  release();
  if (!listed) {
    log.warn("[mcp] the server's tools could not be read",
             {{"server", cfg.Name}, {"transport", cfg.Transport}, {"err", listed.error()}});
    return {};
  }

  // Keyed by the server's own names, since nothing is wrapped yet. A tool whose info fails is left
  // out, and of two with one name the first stays.
  std::map<std::string, ToolPtr, std::less<>> byName;
  for (const ToolPtr& tool : *listed) {
    if (auto info = tool->info(ctx)) byName.emplace(info->name, tool);
  }
  std::vector<ToolPtr> out;
  // Walks the plan, not the listing, so the result keeps the plan's order and its skipped entries
  // stay out.
  for (const mcpToolPlan& p : plan.Tools) {
    if (!p.Reason.empty()) continue;
    const auto found = byName.find(p.Own);
    // Both wrappers are invokable decorators, so a tool of another kind cannot be wrapped and is
    // dropped.
    if (found == byName.end() || found->second->kind() != framework::ToolKind::invokable) continue;
    ToolPtr tool = found->second;
    if (cfg.Transport == "stdio") {
      tool = std::make_shared<const serialTool>(std::move(tool), mgr_->call_mutex(server),
                                                cfg.CallTimeout.Value, mgr_->markBroken(server));
    }
    // The renaming goes outermost, so that info answers with the exposed name for stdio tools too.
    out.push_back(std::make_shared<const mcpTool>(std::move(tool), p.Exposed));
  }
  return out;
}

}  // namespace tessarune::build
