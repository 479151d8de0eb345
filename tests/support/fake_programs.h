// Programs on a private PATH that record each call (program name and arguments, in the order the
// calls came) and exit with the status they were given, for tests of code that runs desktop tools
// such as zenity, kdialog, xdg-open and gio.
//
//   FakePrograms fake;
//   fake.add("zenity", 1);            // answers no
//   ScopedEnv env;
//   env.set("PATH", fake.bin());
//   ...
//   EXPECT_EQ(fake.calls()[0].args, ...);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessarune::testing {

class FakePrograms {
 public:
  FakePrograms();

  // The folder that holds the programs, to be put on PATH.
  const std::string& bin() const { return bin_; }

  // A program that records its call, runs the shell lines of script (with "$@" its arguments),
  // then exits with exit_code.
  void add(const std::string& name, int exit_code = 0, std::string_view script = "");
  // An executable file that cannot be started: its interpreter does not exist.
  void add_broken(const std::string& name);

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // Every call recorded so far, in order.
  std::vector<Call> calls() const;
  // The calls once there are at least n (waits up to timeout; fewer when it passed).
  std::vector<Call> wait_calls(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  TempDir dir_;
  std::string bin_, log_;
};

}  // namespace tessarune::testing
