// The scripted MCP server of tests/support/fake_mcp as the MCP tests of this package declare it,
// and reads of what it left behind: its pid file and the log of every line it read.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "build/mcp_manager.h"
#include "support/fake_mcp.h"
#include "support/temp_dir.h"

namespace tessarune::build::testing {

using namespace std::chrono_literals;

// A fake server's declaration; its pid goes to <dir>/<name>.pid, what it reads to <dir>/<name>.log.
inline decl::MCPServerCfg fake(const ::tessarune::testing::TempDir& dir, const std::string& name,
                               std::vector<std::string> flags, Duration timeout = 5s) {
  decl::MCPServerCfg cfg;
  cfg.Name = name;
  cfg.Transport = "stdio";
  cfg.Command = ::tessarune::testing::fake_mcp_server();
  cfg.Args = std::move(flags);
  cfg.Args.push_back("--pidfile=" + dir / (name + ".pid"));
  cfg.Args.push_back("--log=" + dir / (name + ".log"));
  cfg.Timeout.Value = timeout;
  cfg.CallTimeout.Value = 60s;
  return cfg;
}

// A generation holding servers, with one agent that mounts every server of in_use.
inline MCPConfigPtr config(std::vector<decl::MCPServerCfg> servers, std::vector<std::string> in_use) {
  auto c = std::make_shared<MCPConfig>();
  for (auto& s : servers) c->MCPs[s.Name] = std::move(s);
  c->Agents["user"].MCPServers = std::move(in_use);
  return c;
}

inline pid_t pid_of(const ::tessarune::testing::TempDir& dir, const std::string& name) {
  auto text = fs::read_file(dir / (name + ".pid"));
  return text && !text->empty() ? std::stoi(*text) : -1;
}

inline bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// How many lines of the server's log hold this text.
inline int logged(const ::tessarune::testing::TempDir& dir, const std::string& name, std::string_view what) {
  auto text = fs::read_file(dir / (name + ".log"));
  if (!text) return 0;
  int n = 0;
  for (const auto& line : text::split(*text, "\n")) n += text::contains(line, what) ? 1 : 0;
  return n;
}

// How often the server was started: every start sends one initialize.
inline int starts(const ::tessarune::testing::TempDir& dir, const std::string& name) {
  return logged(dir, name, R"("method":"initialize")");
}

// Polls Tools until the server has left "starting".
inline Result<mcpManager::ToolsView> settled(mcpManager& m, const decl::MCPServerCfg& cfg,
                                             Duration limit = 10s) {
  const auto until = Clock::now() + limit;
  while (true) {
    auto r = m.Tools(cfg);
    if (r || !is(r.error(), ErrServerStarting) || Clock::now() > until) return r;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace tessarune::build::testing
