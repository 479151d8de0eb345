// The MCP conformance suite's client scenarios against mcp_conformance_client, judged against
// the record in tests/mcp/conformance_client/results.yml.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "peers.h"
#include "process/process.h"
#include "support/temp_dir.h"

namespace tessarune::mcp {
namespace {

// Runs the suite's program once for each scenario named in the record, with our client as the
// command under test, and expects exit code 0. The record serves twice: recorded reads it to
// generate the tests, and the suite gets it as its list of expected failures. A last test compares
// it with the suite's own listing, so that a scenario added or dropped there is noticed.
const std::string kRecord = TESSARUNE_SOURCE_DIR "/tests/mcp/conformance_client/results.yml";
const std::string kClient = TESSARUNE_BINARY_DIR "/tests/mcp/conformance_client/mcp_conformance_client";

// Every scenario the record names, passing or expected to fail.
std::vector<std::string> recorded() {
  std::vector<std::string> out;
  std::ifstream in(kRecord);
  std::string line;
  while (std::getline(in, line)) {
    // Cut at the first #, so "- name  # why" gives "name". The copy needs a name of its own
    // because l is a view into it.
    const std::string uncommented = line.substr(0, line.find('#'));
    const std::string_view l = text::trim_space(uncommented);
    if (l.starts_with("- ")) out.emplace_back(text::trim_space(l.substr(2)));
  }
  return out;
}

// An error means that the program could not be run to its end; a scenario that failed shows in the
// exit code, which is left to the caller.
Result<process::Output> conformance(const std::string& bin, std::vector<std::string> args) {
  std::vector<std::string> argv = {bin + "/conformance"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::minutes(2));
  auto out = process::run(ctx, {.argv = argv});
  cancel();
  return out;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, MeetsTheRecord) {
  REQUIRE_PEERS(bin);
  tessarune::testing::TempDir dir;
  // The client and its flag travel as one command string, which pins the version to 2025-11-25 in
  // place of the client's default.
  auto out = conformance(bin, {"client", "--command", kClient + " --protocol-version=2025-11-25",
                               "--scenario", GetParam(), "--expected-failures", kRecord, "-o", dir.path()});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << "the scenario no longer meets " << kRecord << "\n"
                                 << out->out << out->err;
}

INSTANTIATE_TEST_SUITE_P(Conformance, Scenario, ::testing::ValuesIn(recorded()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           // Test names may hold only letters, digits and underscores, so "a/b-c"
                           // becomes "a_b_c". The cast keeps isalnum defined for negative chars.
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(Conformance, RecordNamesEveryClientScenario) {
  REQUIRE_PEERS(bin);
  auto out = conformance(bin, {"list", "--client"});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->status.code, 0) << out->err;
  std::set<std::string> listed;
  for (const auto& line : text::split(out->out, "\n")) {
    const std::string_view l = text::trim_space(line);
    if (l.starts_with("- ")) listed.emplace(l.substr(2));
  }
  const auto names = recorded();
  // Sets ignore order and hide duplicates, so the sizes are compared as well.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), listed);
  EXPECT_EQ(names.size(), listed.size()) << "a scenario is recorded twice";
}

}  // namespace
}  // namespace tessarune::mcp
