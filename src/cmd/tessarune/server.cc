#include "cmd/tessarune/server.h"

namespace tessarune::cmd {

// Start-up, wiring and the orderly stop are not built yet: the command line around it is, so
// the server command parses its flags and then says so.
Result<void> runServer(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&) {
  return failf("the server is not built yet");
}

}  // namespace tessarune::cmd
