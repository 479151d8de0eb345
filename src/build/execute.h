// The shell tool `execute`: runs one command through the file backend's streaming shell and streams
// its output to the model line by line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build/registry.h"
#include "framework/fs_backend.h"
#include "shell/shell.h"

namespace tessarune::build {

inline constexpr std::string_view kExecuteToolName = "execute";
// The whole result of a command that succeeded without printing anything.
inline constexpr std::string_view kNoOutputText = "[Command executed successfully with no output]";

struct executeArgs {
  std::string command;
};
// A missing "command" reads as empty (which the shell refuses).
void from_json(const nlohmann::json& j, executeArgs& a);

// Runs a command: a stream of its output, ended with an error when the command fails (a non-zero
// exit names its code and standard error). The file backend's execute_streaming.
using StreamingShell = std::function<Result<StreamReader<framework::ExecOutput>>(
    const Context& ctx, const framework::ExecuteRequest& req)>;

// Each call streams the command's non-empty outputs in order (kNoOutputText when there were none),
// then the command's failure as the stream's error. A shell that cannot start the command fails the
// call. A reader that leaves early does not hold the command up: its output is still read to the end.
Result<ToolPtr> newExecuteTool(StreamingShell shell, std::string description);

// A fixed text on how to run commands well, a blank line, then the shell's note.
std::string executeToolDesc(const shell::Shell& sh);

}  // namespace tessarune::build
