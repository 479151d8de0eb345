#include "build/providers.h"

#include "build/config_tools.h"
#include "build/kb_tools.h"
#include "build/mcp_tools.h"
#include "build/network_tools.h"

namespace tessarune::build {

std::shared_ptr<const toolRegistry> newToolRegistry(mcpManager* mcp) {
  return std::make_shared<const toolRegistry>(std::vector<std::shared_ptr<const toolProvider>>{
      // "config" comes first: the one provider that is not optional.
      std::make_shared<configToolProvider>(),
      // The optional ones: a failure switches off that provider's tools alone.
      std::make_shared<kbToolProvider>(),
      std::make_shared<httpRequestToolProvider>(),
      std::make_shared<webSearchToolProvider>(),
      std::make_shared<wikipediaToolProvider>(),
      // "mcp" comes last, over the builder's MCP manager.
      std::make_shared<mcpToolProvider>(mcp),
  });
}

}  // namespace tessarune::build
