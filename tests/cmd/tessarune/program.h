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

inline process::Output RunProgram(const std::vector<std::string>& args, const EnvChanges& changes = {},
                                  const std::string& input = "") {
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
  auto out = process::run(Context(), {.argv = argv, .env = env}, input);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out ? *out : process::Output{};
}

}  // namespace tessarune::cmd::testing
