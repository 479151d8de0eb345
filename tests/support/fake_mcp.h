// Where the scripted MCP server of tests/support/fake_mcp lives; include from a test whose
// CMakeLists.txt adds a dependency on the target fake_mcp_server.
#pragma once

#include <string>

namespace tessarune::testing {

inline std::string fake_mcp_server() {
  return TESSARUNE_BINARY_DIR "/tests/support/fake_mcp/fake_mcp_server";
}

}  // namespace tessarune::testing
