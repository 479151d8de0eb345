// Runs the built tessarune program as a real process, for the tests of what a terminal and the
// launcher see: standard output, standard error and the exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"

namespace tessarune::cmd::testing {

inline const std::string kProgram = TESSARUNE_BINARY_DIR "/src/cmd/tessarune/tessarune";

// Environment changes on top of ours: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The program with these arguments, in dir ("" keeps ours).
inline process::Spec ProgramSpec(const std::vector<std::string>& args, const EnvChanges& changes = {},
                                 const std::string& dir = "") {
  auto env = process::environ_map();
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return {.argv = argv, .env = env, .dir = dir};
}

inline process::Output RunProgram(const std::vector<std::string>& args, const EnvChanges& changes = {},
                                  const std::string& input = "", const std::string& dir = "") {
  auto out = process::run(Context(), ProgramSpec(args, changes, dir), input);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out ? *out : process::Output{};
}

}  // namespace tessarune::cmd::testing
