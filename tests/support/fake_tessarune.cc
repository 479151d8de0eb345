/*
 * Hands the switches and a record directory to child processes through the environment, then reads
 * back the files they write there.
 */
#include "support/fake_tessarune.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace tessarune::testing {

FakeTessarune::FakeTessarune(const std::string& switches) {
  env_.set("FAKE_TESSARUNE", switches).set("FAKE_TESSARUNE_RECORD", dir_.path());
}

std::string FakeTessarune::program() {
  return TESSARUNE_BINARY_DIR "/tests/support/fake_tessarune/fake_tessarune";
}

std::vector<std::string> FakeTessarune::lines(const std::string& file) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line has to be a complete JSON object, since parse throws on one cut short; call this once
// the child has written its record.
std::vector<FakeCall> FakeTessarune::calls() const {
  std::vector<FakeCall> calls;
  for (const std::string& line : lines("calls.jsonl")) {
    const auto j = nlohmann::json::parse(line);
    calls.push_back({j["argv"].get<std::vector<std::string>>(), j["env"].get<std::vector<std::string>>(),
                     j["pid"].get<int>()});
  }
  return calls;
}

}  // namespace tessarune::testing
