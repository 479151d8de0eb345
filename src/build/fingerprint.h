// The tree fingerprint of an agent: one SHA-256 over everything its behaviour depends on in the
// configuration tree — its definition file, its provider file, what the tool files say that
// concerns it, its MCP files and the tools those servers offer now, its skills, and the
// fingerprints of its sub-agents. Two builds of one agent with the same fingerprint are
// interchangeable, which is what the agent pool keys on.
//
// The feed, each line ending in "\n", sorted within its kind:
//   agent <id>
//   file <path> <digest>      (every entry of files, the digest empty for an absent file)
//   live mcp <server> <tools>
//   child <sub-agent id>=<its fingerprint>
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spec/config.h"
#include "spec/service.h"

namespace tessarune::build {

// The tool names a server itself reports now (the MCP manager's last listing); empty for none.
using mcpToolsFn = std::function<std::vector<std::string>(const std::string& server)>;

// One agent's dependency record.
struct agentDeps {
  // 64 lower-case hexadecimal digits; "cycle:<id>" for an agent met again while its own walk is
  // under way; empty for an agent the configuration does not declare.
  std::string fingerprint;
  // Path relative to the configuration root (skills: to the skills directory) to the digest of
  // what the agent depends on in it; empty when the file is absent or unreadable.
  std::map<std::string, std::string> files;
  // "mcp <server> <tool,tool>" per mounted server that offers tools now, in `mcps:` order.
  std::vector<std::string> live;

  friend bool operator==(const agentDeps&, const agentDeps&) = default;
};

// Agent id to its record, for every agent the configuration declares.
using depTable = std::map<std::string, agentDeps>;

// The table of cfg; none without a configuration. svc (may be none) reads the configuration
// files, skillsDir (may be empty) the skills, mcpTools (may be empty) the live tool lists.
std::shared_ptr<const depTable> computeDeps(const spec::Config* cfg, const spec::Service* svc,
                                            std::string_view skillsDir, const mcpToolsFn& mcpTools);

// The digest of one agent's feed (see the top of this file).
std::string fingerprintOf(std::string_view id, const std::map<std::string, std::string>& files,
                          std::vector<std::string> live, std::vector<std::string> children);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string hashBytes(std::string_view bytes);

}  // namespace tessarune::build
