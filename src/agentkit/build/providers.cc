#include "agentkit/build/providers.h"

#include "agentkit/build/kb_tools.h"

namespace tessarune::build {

std::shared_ptr<const toolRegistry> newToolRegistry() {
  return std::make_shared<const toolRegistry>(std::vector<std::shared_ptr<const toolProvider>>{
      // "config" comes first: the one provider that is not optional.
      std::make_shared<kbToolProvider>(),
      // "http", "web_search" and "wikipedia" follow in this order, then "mcp", over the builder's
      // MCP manager.
  });
}

}  // namespace tessarune::build
