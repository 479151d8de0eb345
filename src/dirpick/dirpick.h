// The desktop's folder chooser, for a browser page that cannot hand out a local path: zenity, else
// kdialog, run as a child process on this machine until the user chooses, cancels, or the time
// limit passes (the process group is then killed).
//
// The runner and the program lookup are parameters, so that tests can replace them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::dirpick {

extern const Error ErrNoDirectory;  // "no directory was chosen": cancelled, or nothing chosen
extern const Error ErrNoChooser;    // "this machine has no folder chooser"

// How long a chooser may stay open.
inline constexpr Duration kPickLimit = std::chrono::minutes(5);

// One chooser program.
struct spec {
  std::string program;            // looked up on the search path; choose puts the full path here
  std::vector<std::string> args;  // in order
  std::vector<std::string> env;   // extra "NAME=value" entries after our own environment
  int cancelCode = 0;             // the exit status that reports a cancel; 0: none
};

// What a finished run gave: a normal exit's status, or -1 for an end by a signal.
struct RunResult {
  std::string out, err;
  int code = 0;
};

// Runs a program and waits for its end; fails only when it cannot be started or waited for.
using Runner = std::function<Result<RunResult>(const Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& env)>;
// The full path of a program name, or none.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// One chooser run opened at start; gives the chosen directory, lexically cleaned. Errors:
// ErrNoDirectory, ErrNoChooser, "the folder chooser failed: <reason>", "the folder chooser stayed
// open and was given up on" (the runner failed once the limit had passed), or the runner's error.
Result<std::string> pick(const Context& ctx, std::string_view start, const Runner& runner,
                         const Lookup& lookup, Duration limit = kPickLimit);

// The trimmed start when it is an existing directory, else the home directory, else the trimmed
// start itself; made absolute when not empty, so that no program reads it as an option.
std::string usableStart(std::string_view start);
// The first candidate the lookup finds, with its full path; ErrNoChooser when none is found.
Result<spec> choose(std::string_view start, const Lookup& lookup);
// zenity, then kdialog, opening at start.
std::vector<spec> candidatesFor(std::string_view start);
// The runner of the program: our environment and env, empty standard input, both outputs
// captured. The end of ctx kills the process group, which ends the run with the code -1.
Result<RunResult> execRunner(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args, const std::vector<std::string>& env);
// Why a run failed: the trimmed standard error, else the trimmed standard output, else
// "exit status <code>".
std::string reason(std::string_view out, std::string_view err, int code);

}  // namespace tessarune::dirpick
