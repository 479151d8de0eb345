/*
 * Table-driven checks of the release naming rules: how a tag becomes a version, how versions are
 * ordered, which archive belongs to a system, and which tags are refused. The tests call free
 * functions and Version::Compare directly and share no state, so they can run in any order.
 * Parsing and checking are separate gates: "X" passes CheckTag without being a version, while
 * "v1.2.3-rc1" passes neither ParseTag nor needs to.
 */
#include <gtest/gtest.h>

#include "desktop/release/release.h"

namespace tessarune::desktop::release {
namespace {

TEST(ParseTag, ReadsOneToThreeNumbersAfterAnOptionalV) {
  struct Case {
    const char* tag;
    std::optional<Version> want;
  };
  // Missing parts become 0, so "1.2" gives 1.2.0, and surrounding blanks are dropped. The
  // eleven-digit major does not fit a 32-bit integer and gives no version rather than a wrapped
  // one.
  const Case cases[] = {
      {"v0.3.1", Version{0, 3, 1}},
      {"  v0.3.1\t", Version{0, 3, 1}},
      {"v1", Version{1, 0, 0}},
      {"1.2", Version{1, 2, 0}},
      {"0.10.0", Version{0, 10, 0}},
      {"v1.2.3-rc1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"V1.2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"v1..2", std::nullopt},
      {"v1.2.", std::nullopt},
      {"vv1", std::nullopt},
      {"v-1.0", std::nullopt},
      {"v1.x", std::nullopt},
      {"v99999999999.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseTag(c.tag);
    // Must stop the test on a mismatch: the lines below read c.want, which may only be done when
    // it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.tag;
    if (!got) continue;
    EXPECT_EQ(got->Major, c.want->Major) << c.tag;
    EXPECT_EQ(got->Minor, c.want->Minor) << c.tag;
    EXPECT_EQ(got->Patch, c.want->Patch) << c.tag;
  }
}

TEST(Version, ComparesMajorThenMinorThenPatch) {
  struct Case {
    Version a, b;
    int want;
  };
  // 0.10.0 against 0.9.9 tells numeric order from text order, where "10" would sort before "9".
  const Case cases[] = {
      {{0, 10, 0}, {0, 9, 9}, 1}, {{0, 9, 9}, {0, 10, 0}, -1}, {{1, 0, 0}, {0, 99, 99}, 1},
      {{1, 2, 3}, {1, 2, 4}, -1}, {{1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want) << c.a.Major << "." << c.a.Minor << "." << c.a.Patch;
  }
}

TEST(ArchiveFile, KeepsTheTagAndPicksTheFormatBySystem) {
  EXPECT_EQ(ArchiveFile("v0.3.1", "linux", "amd64"), "tessarune_v0.3.1_linux_amd64.tar.gz");
  EXPECT_EQ(ArchiveFile("v0.3.1", "darwin", "arm64"), "tessarune_v0.3.1_darwin_arm64.tar.gz");
  EXPECT_EQ(ArchiveFile("v0.3.1", "windows", "amd64"), "tessarune_v0.3.1_windows_amd64.zip");
  EXPECT_EQ(WrapperDir("v0.3.1", "windows", "amd64"), "tessarune_v0.3.1_windows_amd64");
}

TEST(CheckTag, AcceptsOnlyTagsThatAreSafeInPathsAndURLs) {
  for (const char* tag : {"v0.3.1", "0.3.1", "v1.0.0-rc.1+build_7", "X", "a..b"}) {
    EXPECT_TRUE(CheckTag(tag).has_value()) << tag;
  }
  EXPECT_TRUE(CheckTag(std::string(128, 'v')).has_value());
  struct Case {
    std::string tag;
    std::string text;
  };
  // The raw strings expect a newline to be shown as a backslash and an n, while the two UTF-8
  // bytes of the accented letter come through unchanged. 129 characters is one past the longest
  // accepted tag.
  const Case refused[] = {
      {"", R"(release: the release tag "" is not usable)"},
      {"../x", R"(release: the release tag "../x" is not usable)"},
      {"..", R"(release: the release tag ".." is not usable)"},
      {".hidden", R"(release: the release tag ".hidden" is not usable)"},
      {"-rf", R"(release: the release tag "-rf" is not usable)"},
      {"v1/../../x", R"(release: the release tag "v1/../../x" is not usable)"},
      {"v1?x=1", R"(release: the release tag "v1?x=1" is not usable)"},
      {"v1 2", R"(release: the release tag "v1 2" is not usable)"},
      {"v1\n", R"(release: the release tag "v1\n" is not usable)"},
      {"v\xc3\xa9", "release: the release tag \"v\xc3\xa9\" is not usable"},
      {std::string(129, 'v'), "release: the release tag \"" + std::string(129, 'v') + "\" is not usable"},
  };
  for (const Case& c : refused) {
    auto r = CheckTag(c.tag);
    ASSERT_FALSE(r) << c.tag;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace tessarune::desktop::release
