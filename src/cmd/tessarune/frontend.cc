/*
 * Passes on the file system that webui::dist provides, unchanged.
 */
#include "cmd/tessarune/frontend.h"

#include "webui/dist/dist.h"

namespace tessarune::cmd {

std::shared_ptr<const webui::FileSystem> embeddedFrontend() {
  return webui::dist::Files();
}

}  // namespace tessarune::cmd
