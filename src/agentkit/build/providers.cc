#include "agentkit/build/providers.h"

#include "agentkit/build/kb_tools.h"

namespace tessarune::build {

std::shared_ptr<const toolRegistry> newToolRegistry() {
  return std::make_shared<const toolRegistry>(
      std::vector<std::shared_ptr<const toolProvider>>{std::make_shared<kbToolProvider>()});
}

}  // namespace tessarune::build
