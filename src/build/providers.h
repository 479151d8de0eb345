// The tool registry of a builder: its providers in the order their tools are offered.
#pragma once

#include <memory>

#include "build/mcp_manager.h"
#include "build/registry.h"

namespace tessarune::build {

// config, kb, http, web_search, wikipedia, mcp; each provider joins here as it lands. The "mcp"
// provider mounts the servers of mcp (none: no MCP tools).
std::shared_ptr<const toolRegistry> newToolRegistry(mcpManager* mcp = nullptr);

}  // namespace tessarune::build
