// recode over pictures made with the real codecs: what is scaled, turned, re-encoded or passed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/imaging/codec.h"
#include "support/pictures/pictures.h"

namespace tessarune::imaging {
namespace {

using namespace testing;  // NOLINT: the picture helpers

// The usual limits in these tests: kEdge is the longer side in pixels, kBudget the encoded size in
// bytes, 200 KiB.
constexpr int kEdge = 1600;
constexpr int64_t kBudget = 204800;

// Whatever is not a PNG is read as a JPEG. An unreadable header records a failure but does not end
// the test; the caller then compares a default Size.
Size size_of(std::string_view bytes) {
  auto s = sniff(bytes) == Format::png ? pngSize(bytes) : jpegSize(bytes);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Size{});
}

TEST(ScaledSize, LongerSideBecomesTheEdge) {
  struct Case {
    int w, h, edge;
    Size want;
  };
  // The shorter side is multiplied by edge and divided by the longer one: 5000x4000 at 1600 gives
  // 4000 * 1600 / 5000 = 1280. A zero side or a zero edge returns the size as it came.
  for (const Case& c : std::vector<Case>{
           {1000, 3000, 1600, {533, 1600}},   // 533.33 rounds down
           {1, 5000, 1600, {1, 1600}},        // 0.32 is raised to 1
           {5000, 1, 1600, {1600, 1}},        //
           {4000, 3000, 1600, {1600, 1200}},  //
           {5000, 4000, 1600, {1600, 1280}},  //
           {2000, 2000, 1600, {1600, 1600}},  // a square takes the width branch
           {4, 2, 3, {3, 2}},                 // 1.5 rounds away from zero
           {0, 50, 10, {0, 50}},              // nothing below 1 is scaled
           {50, 50, 0, {50, 50}},             //
       }) {
    EXPECT_EQ(scaledSize(c.w, c.h, c.edge), c.want) << c.w << "x" << c.h << " to " << c.edge;
  }
}

TEST(Recode, PicturesOverALimitAreScaledInTheirOwnFormat) {
  struct Case {
    std::string name;
    std::string bytes;
    Format format;
    Size want;
  };
  const std::vector<Case> cases = {
      {"tall.png", png_of(quadrants(1000, 3000)), Format::png, {533, 1600}},
      {"thin.png", png_of(quadrants(1, 5000)), Format::png, {1, 1600}},
      {"photo.jpg", jpeg_of(quadrants(4000, 3000)), Format::jpeg, {1600, 1200}},
      // The content decides, not the name.
      {"photo.PNG", jpeg_of(quadrants(2000, 1000)), Format::jpeg, {1600, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recode(c.name, c.bytes, kEdge, kBudget);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->reencoded);
    // The format is sniffed from the output bytes, so a PNG that came back as a JPEG would fail
    // here whatever its name says.
    EXPECT_EQ(sniff(r->bytes), c.format);
    EXPECT_EQ(size_of(r->bytes), c.want);
  }
}

TEST(Recode, ScaledPicturesKeepTheirContent) {
  // A budget of 0 sets no byte limit, so the edge alone causes the scaling: 200 * 100 / 400 makes
  // the height 50.
  auto r = recode("q.png", png_of(quadrants(400, 200)), 100, 0);
  ASSERT_TRUE(r.has_value());
  const auto img = decodePng(r->bytes).value();
  ASSERT_EQ(img.width, 100);
  ASSERT_EQ(img.height, 50);
  // Corners keep their quadrant's colour exactly: the weights are normalised at the edges.
  expect_corners(img, kUpright, 0, 0);
}

TEST(Recode, JpegIsTurnedUprightAndLosesItsExif) {
  const std::string sideways = with_orientation(jpeg_of(quadrants(4000, 3000)), 6);
  // Makes sure the fixture really carries the orientation; otherwise the checks after recode would
  // prove nothing.
  ASSERT_EQ(jpegOrientation(sideways), 6);
  auto r = recode("side.jpg", sideways, kEdge, kBudget);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Orientation 6 is a quarter turn, so the upright picture is 3000x4000, and fitting 4000 into
  // 1600 leaves a width of 1200.
  EXPECT_EQ(size_of(r->bytes), (Size{1200, 1600}));
  EXPECT_EQ(jpegOrientation(r->bytes), 1);
  // jpegOrientation also answers 1 when there is no EXIF at all, so the check above cannot tell a
  // reset tag from a removed one; this one can.
  EXPECT_EQ(r->bytes.find("Exif"), std::string::npos);
  expect_corners(decodeJpeg(r->bytes).value(), kTurnedClockwise, 2, 12);
}

TEST(Recode, OnlyTheBudgetCrossedReencodesAtTheSameSize) {
  const std::string big = png_of(noise(800, 600));
  // Noise hardly compresses, which puts the file over the byte budget while both sides stay below
  // kEdge.
  ASSERT_GT(big.size(), size_t(kBudget));
  auto r = recode("noise.png", big, kEdge, kBudget);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->reencoded);
  EXPECT_EQ(sniff(r->bytes), Format::png);
  EXPECT_EQ(size_of(r->bytes), (Size{800, 600}));
  // Re-encoded even though it did not get smaller: there is no comparison of sizes.
  EXPECT_GT(r->bytes.size(), size_t(kBudget));

  // A JPEG over the budget alone is re-encoded at quality 85 and turned upright.
  const std::string jpeg = with_orientation(jpeg_of(noise(700, 500), 100), 8);
  ASSERT_GT(jpeg.size(), size_t(kBudget));
  auto j = recode("noise.jpg", jpeg, kEdge, kBudget);
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->reencoded);
  // Orientation 8 is a quarter turn as well, so 700x500 swaps its sides although nothing is
  // scaled.
  EXPECT_EQ(size_of(j->bytes), (Size{500, 700}));
}

TEST(Recode, EverythingElsePassesUntouched) {
  const std::string small_png = png_of(quadrants(300, 200));
  struct Case {
    std::string name;
    std::string bytes;
    int edge;
    int64_t budget;
  };
  // The first three are within their limits or have none; within.jpg is exactly 1600 wide, so a
  // side equal to the edge does not count as over it. The others are not readable as PNG or JPEG
  // and pass through even when larger than the budget.
  const std::vector<Case> cases = {
      {"within.png", small_png, kEdge, kBudget},
      {"within.jpg", jpeg_of(quadrants(1600, 900)), kEdge, kBudget},
      {"no limits.png", png_of(quadrants(3000, 10)), 0, 0},
      {"anim.gif", "GIF89a\x10\x27\x10\x27" + std::string(300000, '\0'), kEdge, kBudget},
      {"pic.webp", "RIFF\x00\x00\x00\x00WEBPVP8 " + std::string(300000, 'w'), kEdge, kBudget},
      {"notes.txt", std::string(300000, 't'), kEdge, kBudget},
      {"empty", "", kEdge, kBudget},
      // A signature with a header that does not read is no picture either.
      {"broken.png", small_png.substr(0, 20), 10, 1},
      {"broken.jpg", "\xff\xd8\xff\xe0", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recode(c.name, c.bytes, c.edge, c.budget);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->reencoded);
    EXPECT_FALSE(r->overPixelLimit);
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST(Recode, AHeaderDeclaringTooManyPixelsIsNeverDecoded) {
  const std::string tiny_but_huge = png_declaring(100000, 100000);
  // So few bytes cannot hold that many pixels, so decoding would fail; the success expected below
  // shows that the declared size is checked first.
  ASSERT_LT(tiny_but_huge.size(), size_t(100));
  const std::string jpeg = jpeg_declaring(jpeg_of(quadrants(16, 16)), 60000, 60000);
  for (const std::string& bytes : {tiny_but_huge, jpeg}) {
    auto r = recode("huge", bytes, kEdge, kBudget);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->overPixelLimit);
    EXPECT_FALSE(r->reencoded);
    EXPECT_EQ(r->bytes, bytes);
    // The product is widened before multiplying: 60000 * 60000 is 3.6 billion, more than a 32-bit
    // int holds.
    EXPECT_GT(int64_t{r->width} * r->height, kMaxPixels);
  }
}

TEST(Recode, ABodyThatDoesNotDecodeIsAnError) {
  std::string png = png_of(noise(64, 64));
  png.resize(png.size() / 2);  // the header reads, the pixels stop halfway
  // The edge of 32 is below the picture's 64, which forces a decode. Within its limits the damaged
  // file would be returned untouched and no error would show.
  auto r = recode("cut.png", png, 32, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("imaging: decode png image \"cut.png\": "));
}

TEST(Orient, EveryOrientationTurnsAsTheCameraMeant) {
  // a b c
  // d e f
  Image src{3, 2, {}};
  // Each pixel carries its letter in the red channel, so a turned picture can be read back as
  // text.
  for (char ch : std::string("abcdef")) src.pix.insert(src.pix.end(), {uint8_t(ch), 0, 0, 255});
  const auto letters = [](const Image& img) {
    std::string out;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) out += static_cast<char>(img.at(x, y)[0]);
      out += '/';
    }
    return out;
  };
  struct Case {
    int orientation;
    std::string want;
  };
  // Orientations 5 to 8 swap the sides, so the 3x2 source becomes 2x3. Under 6, a clockwise turn,
  // the left column "a" over "d" becomes the top row "da". 0 and 9 lie outside the valid range and
  // leave the picture as it is.
  for (const Case& c : std::vector<Case>{{0, "abc/def/"},
                                         {1, "abc/def/"},
                                         {2, "cba/fed/"},
                                         {3, "fed/cba/"},
                                         {4, "def/abc/"},
                                         {5, "ad/be/cf/"},
                                         {6, "da/eb/fc/"},
                                         {7, "fc/eb/da/"},
                                         {8, "cf/be/ad/"},
                                         {9, "abc/def/"}}) {
    EXPECT_EQ(letters(orient(src, c.orientation)), c.want) << "orientation " << c.orientation;
  }
}

TEST(JpegOrientation, OnlyAnIntegerFromOneToEightCounts) {
  const std::string jpeg = jpeg_of(quadrants(8, 8));
  // Puts the segment right after the two-byte start-of-image marker, ahead of the segments the
  // encoder wrote.
  const auto with = [&](const std::string& segment) { return jpeg.substr(0, 2) + segment + jpeg.substr(2); };
  struct Case {
    std::string what;
    std::string bytes;
    int want;
  };
  // The first argument of exif_segment is the TIFF field type: 2 is ASCII, 3 SHORT, 4 LONG.
  // Whatever gives no integer from 1 to 8 falls back to 1, upright. The damaged segment is built
  // with an explicit length because its literal contains zero bytes.
  const std::vector<Case> cases = {
      {"no EXIF", jpeg, 1},
      {"short 6", with(exif_segment(3, 1, 6)), 6},
      {"short 8, little-endian", with(exif_segment(3, 1, 8, true)), 8},
      {"long 3", with(exif_segment(4, 1, 3)), 3},
      {"short 9", with(exif_segment(3, 1, 9)), 1},
      {"short 0", with(exif_segment(3, 1, 0)), 1},
      {"ascii", with(exif_segment(2, 4, 0x36000000)), 1},
      {"no value", with(exif_segment(3, 0, 6)), 1},
      {"damaged",
       with(std::string("\xff\xe1\x00\x10"
                        "Exif\0\0MM\0*\xff\xff\xff\xff",
                        18)),
       1},
      {"not a JPEG", "plain text", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(jpegOrientation(c.bytes), c.want) << c.what;
}

TEST(Scale, TransparentPixelsLendNoColour) {
  // Opaque red beside fully transparent green: mixed premultiplied, no green may show.
  Image src{64, 8, std::vector<uint8_t>(64 * 8 * 4)};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = src.at(x, y);
      // The channels not set here stay 0 from the vector, so the right half is green with alpha 0.
      if (x < 32) {
        p[0] = 255, p[3] = 255;
      } else {
        p[1] = 255;
      }
    }
  }
  const Image out = scale(src, {16, 2});
  ASSERT_EQ(out.pix.size(), size_t(16 * 2 * 4));
  for (int x = 0; x < 16; ++x) {
    const uint8_t* p = out.at(x, 0);
    // A pixel with alpha 0 shows no colour, so its green value does not matter.
    if (p[3] > 0) {
      EXPECT_EQ(p[1], 0) << "x=" << x << " alpha " << int(p[3]);
    }
  }
  // The halves meet at x = 8 in the output, where alpha may blend; the two ends lie far enough
  // away to keep theirs exactly.
  EXPECT_EQ(out.at(0, 0)[3], 255);
  EXPECT_EQ(out.at(15, 0)[3], 0);
}

}  // namespace
}  // namespace tessarune::imaging
