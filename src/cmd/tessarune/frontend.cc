#include "cmd/tessarune/frontend.h"

namespace tessarune::cmd {

// The build does not compile web/dist in yet; the server then runs without a front end and says so.
std::shared_ptr<const webui::FileSystem> embeddedFrontend() {
  return nullptr;
}

}  // namespace tessarune::cmd
