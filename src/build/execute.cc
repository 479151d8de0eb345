/*
 * Wraps a streaming shell as a tool whose result is a stream of text. A call starts the command on
 * the calling thread, then a detached thread runs fill, which moves the outputs into a bounded
 * stream while the caller already holds the reader. Failures before that point fail the call;
 * later ones arrive as the stream's error.
 */
#include "build/execute.h"

#include <system_error>
#include <thread>

#include "base/text.h"
#include "framework/typed_tool.h"

namespace tessarune::build {

namespace {

// Decouples the command's output from a slow reader.
constexpr size_t kExecuteRoom = 10;

constexpr std::string_view kExecuteBaseDesc = R"(
Executes a given command in the sandbox environment with proper handling and security measures.

Work through these steps before you run a command:

1. Directory Verification:
   - When the command creates directories or files, first check with the ls tool that the parent
     directory exists and is the place you mean.
   - Example: before running "mkdir build/out", run ls on "build" to confirm that it is there.

2. Command Execution:
   - Put double quotes around every file path that contains spaces.
   - Right: cd "/home/me/My Projects"
   - Wrong: cd /home/me/My Projects (the shell splits the path in two)
   - Once the quoting is right, run the command and capture what it prints.

Usage notes:
  - The command parameter is required.
  - Commands run in an isolated sandbox environment.
  - The result holds standard output and standard error together, and the exit code.
  - Very large output may be truncated.
  - Do not search with find or grep, and do not read files with cat, head or tail: the grep, glob
    and read_file tools do that better.
  - Join several commands with ";" or "&&", never with line feeds (line feeds inside quoted strings
    are fine). Use "&&" when a command depends on the one before it, ";" when an earlier failure
    does not matter.
  - Prefer absolute paths to changing the directory with cd.

Examples:
  Good:
    - execute(command="pytest /project/tests")
    - execute(command="python /project/scripts/setup.py")
    - execute(command="npm install && npm test")
  Bad:
    - execute(command="cd /project && pytest tests")  # run it on the absolute path instead of cd
    - execute(command="cat notes.txt")  # read it with read_file
    - execute(command="find . -name '*.py'")  # list them with glob
    - execute(command="grep -r 'pattern' .")  # search with the grep tool
)";

// Moves the command's outputs into the tool's stream; owns the writing end.
void fill(StreamReader<framework::ExecOutput>& exec, StreamWriter<std::string>& out) {
  // This runs on a detached thread, where an escaping exception would end the whole process, so
  // exceptions are turned into a stream error.
  try {
    bool wrote = false;
    while (true) {
      auto item = exec.recv();
      // A receive has three outcomes: an error, which is passed on and ends the work without the
      // no-output text; an empty optional, which marks the normal end; or an output.
      if (!item) {
        out.send_error(item.error());
        return;
      }
      if (!*item) break;
      // Skipped before wrote is set, so a command that yields only empty outputs still gets
      // kNoOutputText.
      if ((*item)->output.empty()) continue;
      wrote = true;
      // Dropped once the reader left; the command's output is still read to its end.
      out.send(std::move((*item)->output));
    }
    if (!wrote) out.send(std::string(kNoOutputText));
  } catch (const std::exception& e) {
    out.send_error(errorf("panic: {},\n stack: {}", e.what(), stack_trace()));
  } catch (...) {
    out.send_error(errorf("panic: unknown exception,\n stack: {}", stack_trace()));
  }
}

}  // namespace

// A missing key leaves the command empty, while a value that is not a string makes get_to throw.
void from_json(const nlohmann::json& j, executeArgs& a) {
  if (auto it = j.find("command"); it != j.end()) it->get_to(a.command);
}

Result<ToolPtr> newExecuteTool(StreamingShell shell, std::string description) {
  if (!shell) return failf("execute: no streaming shell");
  framework::TypedStream<executeArgs> run =
      [shell = std::move(shell)](const Context& ctx, executeArgs args) -> Result<StreamReader<std::string>> {
    // Started before the thread exists, so a shell that cannot start the command fails the call
    // itself.
    StreamReader<framework::ExecOutput> exec = TRY(shell(ctx, framework::ExecuteRequest{args.command}));
    auto [reader, writer] = make_stream<std::string>(kExecuteRoom);
    try {
      // The thread takes both stream ends with it, because this function returns while the command
      // may still be running. The lambda is mutable since fill needs them non-const.
      std::thread([exec = std::move(exec), writer = std::move(writer)]() mutable {
        fill(exec, writer);
      }).detach();
    } catch (const std::system_error& e) {
      // The thread constructor throws when the system can give no further thread; that becomes an
      // ordinary error of the call.
      return failf("execute: {}", e.what());
    }
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(reader);
  };
  return framework::make_typed_stream_tool<executeArgs>(
      std::string(kExecuteToolName), std::move(description),
      {{.name = "command", .type = "string", .description = "The command to run.", .required = true}},
      std::move(run));
}

// The base text begins and ends with a line feed from its raw string; trimming leaves exactly one
// blank line before the shell's note.
std::string executeToolDesc(const shell::Shell& sh) {
  return std::string(text::trim_space(kExecuteBaseDesc)) + "\n\n" + sh.Note();
}

}  // namespace tessarune::build
