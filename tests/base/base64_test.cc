/*
 * Checks base64 encoding against known pairs in both directions, then which malformed texts decode
 * refuses.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tessarune::base64 {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  // The last plain text is built with its length because it contains a zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), plain) << coded;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  // Missing padding, a lone digit, a foreign character, the URL alphabet, and padding in the
  // middle.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zm-v", "Zg==Zg==", "Z=g="}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
  // Line breaks are skipped, unlike the foreign characters above.
  EXPECT_EQ(decode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace tessarune::base64
