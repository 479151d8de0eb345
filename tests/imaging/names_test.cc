// Display names, stored names and their hash.
#include <gtest/gtest.h>

#include "base/text.h"
#include "imaging/imaging.h"

namespace tessarune::imaging {
namespace {

TEST(DisplayName, WhatTheUserSees) {
  struct Case {
    std::string sent, want;
  };
  for (const Case& c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"C:\\Users\\a\\b.txt", "b.txt"},
           {"dir/sub/c.md", "c.md"},
           {"../x/..", ""},
           {".", ""},
           {"///", ""},
           {"a\tb.txt", "ab.txt"},
           {"x\u0085y\u009f.txt", "xy.txt"},  // C1 controls
           {"del\x7f.txt", "del.txt"},
           {"  spaced name.pdf \n", "spaced name.pdf"},
           {"\u00a0\u3000wide\u2003", "wide"},  // Unicode white space
           {"Grüße 日本.png", "Grüße 日本.png"},
           {"bad\xff.bin", "bad\uFFFD.bin"},  // no UTF-8: replaced, so every stored name is text
       }) {
    EXPECT_EQ(DisplayName(c.sent), c.want) << text::quote(c.sent);
  }
}

TEST(HashedName, StemHashAndExtension) {
  const Time at = Time::from_unix(1700000000, 123'000'000);
  const std::string h = hashOf(".bashrc", 10, at);
  ASSERT_EQ(h.size(), 8u);
  struct Case {
    std::string sent, want_stem, want_ext;
  };
  std::string runes;
  for (int i = 0; i < 70; ++i) runes += "é";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  for (const Case& c : std::vector<Case>{
           {".bashrc", ".bashrc", ""},
           {"a.", "a.", ""},
           {"archive.tar.gz", "archive.tar", ".gz"},
           {"photo.jpg", "photo", ".jpg"},
           {"..", "", ""},
           {"///", "", ""},
           {"C:\\docs\\x.txt", "x", ".txt"},
           {"time 10:30.t:xt", "time 1030", ".txt"},
           {runes + ".md", sixty, ".md"},
       }) {
    EXPECT_EQ(HashedName(c.sent, 10, at), c.want_stem + "-" + hashOf(c.sent, 10, at) + c.want_ext)
        << text::quote(c.sent);
  }
}

TEST(HashedName, AlwaysFitsOneDirectoryEntry) {
  const Time at = Time::from_unix(1700000000, 0);
  std::string smileys;  // 60 runes of four bytes each
  for (int i = 0; i < 60; ++i) smileys += "\U0001F600";
  struct Case {
    std::string what, sent, want_stem, want_ext;
  };
  for (const Case& c : std::vector<Case>{
           {"a 300-byte extension", "a." + std::string(300, 'x'), "a", "." + std::string(31, 'x')},
           // 59 runes: 236 + 9 + 9 bytes; all 60 would need 258.
           {"60 four-byte runes and .markdown", smileys + ".markdown", smileys.substr(0, 4 * 59),
            ".markdown"},
           // The extension is cut on a rune boundary: seven runes, not seven and three bytes.
           {"an extension of four-byte runes", "a." + smileys, "a", "." + smileys.substr(0, 4 * 7)},
       }) {
    const std::string name = HashedName(c.sent, 10, at);
    EXPECT_LE(name.size(), 255u) << c.what;
    EXPECT_EQ(name, c.want_stem + "-" + hashOf(c.sent, 10, at) + c.want_ext) << c.what;
  }
}

TEST(HashOf, NameSizeAndMillisecond) {
  // Fixed vectors: SHA-256 over name, 0, u64 size, 0, i64 milliseconds, all big-endian.
  EXPECT_EQ(hashOf("a.txt", 1234, Time::from_unix(1700000000, 123'456'789)), "abd32398");
  EXPECT_EQ(hashOf("photo.jpg", 0, Time::from_unix(-1, 999'000'000)), "41ae8b3c");

  const Time t = Time::from_unix(1700000000, 5'000'000);
  // The same name and size in the same millisecond share a name; a millisecond later they do not.
  EXPECT_EQ(HashedName("a.png", 99, t), HashedName("a.png", 99, Time::from_unix(1700000000, 5'999'999)));
  EXPECT_NE(HashedName("a.png", 99, t), HashedName("a.png", 99, Time::from_unix(1700000000, 6'000'000)));
  EXPECT_NE(HashedName("a.png", 99, t), HashedName("a.png", 98, t));
  // The name as sent is hashed, not the display name.
  EXPECT_NE(hashOf("dir/a.png", 99, t), hashOf("a.png", 99, t));
}

}  // namespace
}  // namespace tessarune::imaging
