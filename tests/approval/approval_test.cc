/*
 * Checks the JSON form of the two approval payloads in both directions. round_trip pins the
 * encoded text byte for byte, then reads that same text into a fresh value for the caller to
 * compare, so a field lost in reading shows up as well as one lost in writing. A second test pins
 * the errors for input of the wrong kind.
 */
#include "approval/approval.h"

#include <gtest/gtest.h>

namespace tessarune::approval {
namespace {

template <class T>
T round_trip(const T& v, std::string_view want_text) {
  const std::string text = json::encode(to_json(v));
  EXPECT_EQ(text, want_text);
  T back{};
  auto r = read_json(*json::parse_ordered(text), back);
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return back;
}

TEST(ApprovalPayloads, GoldenBytesAndRoundTrips) {
  // Empty values are not treated alike: an ApprovalInfo writes its empty strings, while a Decision
  // leaves out an empty reason and still writes approved as false.
  const std::pair<ApprovalInfo, const char*> infos[] = {
      {ApprovalInfo{}, R"({"tool_name":"","arguments_in_json":""})"},
      {ApprovalInfo{"execute", R"({"command":"rm -rf build"})"},
       R"({"tool_name":"execute","arguments_in_json":"{\"command\":\"rm -rf build\"}"})"},
  };
  for (const auto& [info, want] : infos) EXPECT_EQ(round_trip(info, want), info);

  const std::pair<Decision, const char*> decisions[] = {
      {Decision{}, R"({"approved":false})"},
      {Decision{true, ""}, R"({"approved":true})"},
      {Decision{false, "not on main"}, R"({"approved":false,"reason":"not on main"})"},
  };
  for (const auto& [d, want] : decisions) EXPECT_EQ(round_trip(d, want), d);
}

TEST(ApprovalPayloads, ReadingRefusesWrongKinds) {
  Decision d;
  auto r = read_json(*json::parse_ordered(R"({"approved":"yes"})"), d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot read Decision.approved: want a boolean, got string");
  ApprovalInfo info;
  auto i = read_json(*json::parse_ordered(R"(["execute"])"), info);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "json: cannot read ApprovalInfo from an array");
}

}  // namespace
}  // namespace tessarune::approval
