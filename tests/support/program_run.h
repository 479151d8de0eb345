// A program under test as a child process: started with its output passed through to the test's,
// or run to its end for its exit status and standard error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "process/process.h"

namespace tessarune::testing {

// Started with standard input the null device; ADD_FAILUREs and gives nullptr when it cannot be.
std::unique_ptr<process::Child> StartProgram(std::vector<std::string> argv,
                                             std::map<std::string, std::string> env);

struct Ended {
  int code = -1;    // the exit status, 128 + the signal that ended it, -1 when it did not run
  std::string err;  // its standard error
};
// Runs the program to its end (killed after limit).
Ended RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 Duration limit = std::chrono::seconds(120));

// The exit status of a started program once it ends; -1 when it was ended by a signal or did not
// end within limit.
int ExitCode(process::Child& child, Duration limit = std::chrono::seconds(90));

}  // namespace tessarune::testing
