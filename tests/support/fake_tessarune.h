// The stand-in server program of tests/support/fake_tessarune and what it records. Include from a
// test whose CMakeLists.txt adds a dependency on the target fake_tessarune.
//
//   FakeTessarune fake("ignore-term,exposure");
//   ... start fake.program() (the environment carries the switches to every child) ...
//   EXPECT_EQ(fake.lines("signals"), (std::vector<std::string>{"SIGTERM"}));
#pragma once

#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::testing {

// One run of the fake as it recorded it.
struct FakeCall {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value, in the order the process had them
  int pid = 0;
};

// Sets FAKE_TESSARUNE (the comma-separated switches) and FAKE_TESSARUNE_RECORD (a fresh directory)
// in our environment for the object's life, so that every fake started meanwhile obeys and records.
class FakeTessarune {
 public:
  explicit FakeTessarune(const std::string& switches = "");

  static std::string program();
  const std::string& record_dir() const { return dir_.path(); }

  // The runs recorded, oldest first.
  std::vector<FakeCall> calls() const;
  // The lines of one record file ("requests", "signals"); none when it is missing.
  std::vector<std::string> lines(const std::string& file) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace tessarune::testing
