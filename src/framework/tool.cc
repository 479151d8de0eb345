#include "framework/tool.h"

namespace tessarune::framework {

// Reached only when a tool's kind() names a form it did not override.
Result<std::string> Tool::invoke(const Context&, std::string, const ToolOptions&) const {
  return failf("tool is not invokable");
}

Result<StreamReader<std::string>> Tool::stream(const Context&, std::string, const ToolOptions&) const {
  return failf("tool is not streamable");
}

}  // namespace tessarune::framework
