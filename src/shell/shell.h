// Which shell runs the execute tool's commands, decided once per configuration snapshot, and how
// the tool's description names it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune::shell {

struct Shell {
  std::string Program;            // a full path, or a name found on PATH
  std::vector<std::string> Args;  // put before the command line: "-c", or "/c" for cmd.exe
  bool Windows = false;           // a native Windows shell
  std::string Dir;   // put in front of PATH for commands (a POSIX shell at a fixed Windows place)
  bool WSL = false;  // the launcher of the Windows Subsystem for Linux

  // Program followed by Args.
  std::vector<std::string> Command() const;
  // The sentence that ends the execute tool's description.
  std::string Note() const;
  // Program and Args joined by blanks ("/bin/sh -c").
  std::string String() const;
};

// Where detect looks, so every choice it makes can be driven from a test.
struct Probes {
  std::function<std::optional<std::string>(std::string_view name)> look_path;
  std::function<bool(std::string_view path)> file_exists;  // exists and is no directory
  std::function<bool(const Shell&)> runs_command;          // the shell runs "exit 0" with status 0
  std::function<std::optional<std::string>(std::string_view name)> getenv;
};

// The probe Detect uses: the shell runs "exit 0" and ends with status 0 within 5 seconds.
bool runs_command(const Shell& shell);

// The shell for the running operating system.
Shell Detect();
// The shell for the named operating system ("linux", "windows", ...).
Shell detect(std::string_view os, const Probes& probes);

}  // namespace tessarune::shell
