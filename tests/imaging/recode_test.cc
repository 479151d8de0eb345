// recode over pictures made with the real codecs: what is scaled, turned, re-encoded or passed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "imaging/codec.h"
#include "support/pictures/pictures.h"

namespace tessarune::imaging {
namespace {

using namespace testing;  // NOLINT: the picture helpers

// The two limits handed to recode: a longest side in pixels and an encoded size in bytes. A zero
// switches a limit off, as the 3000 x 10 picture passed with 0, 0 further down shows.
constexpr int kEdge = 1600;
constexpr int64_t kBudget = 204800;

// Reads the size from the encoded header without decoding. Whatever does not sniff as PNG goes to
// the JPEG reader, so it suits recode results of those two formats. An unreadable header records a
// failure and yields an empty Size, so the caller's own comparison still runs.
Size size_of(std::string_view bytes) {
  auto s = sniff(bytes) == Format::png ? pngSize(bytes) : jpegSize(bytes);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Size{});
}

// The longer side becomes exactly the edge and the other is multiplied by edge / longer side,
// rounded to the nearest integer and kept at 1 or more. For 4000 x 3000 that is 3000 * 1600 / 4000
// = 1200. A zero side or a zero edge returns the input as it came, which also keeps the division
// away from zero.
TEST(ScaledSize, LongerSideBecomesTheEdge) {
  struct Case {
    int w, h, edge;
    Size want;
  };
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

// Each picture has a side longer than 1600, so the edge alone is reason enough to scale it. sniff
// and size_of look at the bytes that came back, not at what recode says about them.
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
    auto r = recode(Context(), c.name, c.bytes, kEdge, kBudget);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->reencoded);
    EXPECT_EQ(sniff(r->bytes), c.format);
    EXPECT_EQ(size_of(r->bytes), c.want);
  }
}

// With the budget off, the edge of 100 is what triggers the work: 400 x 200 becomes 100 wide and
// 200 * 100 / 400 = 50 high. PNG is lossless, so a wrong corner colour can come from the scaler
// alone.
TEST(Recode, ScaledPicturesKeepTheirContent) {
  auto r = recode(Context(), "q.png", png_of(quadrants(400, 200)), 100, 0);
  ASSERT_TRUE(r.has_value());
  const auto img = decodePng(r->bytes).value();
  ASSERT_EQ(img.width, 100);
  ASSERT_EQ(img.height, 50);
  // Corners keep their quadrant's colour exactly: the weights are normalised at the edges.
  expect_corners(img, kUpright, 0, 0);
}

// Orientation 6 asks for a quarter turn clockwise, which makes 4000 x 3000 into 3000 x 4000. The
// longer side is then the height, so the result is 3000 * 1600 / 4000 = 1200 wide and 1600 high.
// If the tag survived the turn, a viewer would turn the picture a second time.
TEST(Recode, JpegIsTurnedUprightAndLosesItsExif) {
  const std::string sideways = with_orientation(jpeg_of(quadrants(4000, 3000)), 6);
  ASSERT_EQ(jpegOrientation(sideways), 6);
  auto r = recode(Context(), "side.jpg", sideways, kEdge, kBudget);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(size_of(r->bytes), (Size{1200, 1600}));
  EXPECT_EQ(jpegOrientation(r->bytes), 1);
  // jpegOrientation answers 1 both for a missing tag and for a tag of 1, so the search for the
  // bytes is what proves that the whole segment is gone.
  EXPECT_EQ(r->bytes.find("Exif"), std::string::npos);
  expect_corners(decodeJpeg(r->bytes).value(), kTurnedClockwise, 2, 12);
}

// Both sides stay below 1600, so the byte budget is the one limit crossed and the size in pixels
// must not change. Noise is used because it hardly compresses, which the ASSERT on the size
// confirms before recode runs.
TEST(Recode, OnlyTheBudgetCrossedReencodesAtTheSameSize) {
  const std::string big = png_of(noise(800, 600));
  ASSERT_GT(big.size(), size_t(kBudget));
  auto r = recode(Context(), "noise.png", big, kEdge, kBudget);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->reencoded);
  EXPECT_EQ(sniff(r->bytes), Format::png);
  EXPECT_EQ(size_of(r->bytes), (Size{800, 600}));
  // Re-encoded even though it did not get smaller: there is no comparison of sizes.
  EXPECT_GT(r->bytes.size(), size_t(kBudget));

  // A JPEG over the budget alone is re-encoded at quality 85 and turned upright.
  const std::string jpeg = with_orientation(jpeg_of(noise(700, 500), 100), 8);
  ASSERT_GT(jpeg.size(), size_t(kBudget));
  auto j = recode(Context(), "noise.jpg", jpeg, kEdge, kBudget);
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->reencoded);
  // Orientation 8 is a quarter turn too, so 700 x 500 comes back as 500 x 700 although nothing was
  // scaled.
  EXPECT_EQ(size_of(j->bytes), (Size{500, 700}));
}

// Passing on means the same bytes, with neither flag set. A picture that sits exactly on a limit
// is within it: 1600 x 900 has its longer side equal to the edge and is left alone.
TEST(Recode, EverythingElsePassesUntouched) {
  const std::string small_png = png_of(quadrants(300, 200));
  struct Case {
    std::string name;
    std::string bytes;
    int edge;
    int64_t budget;
  };
  // The GIF header declares 0x2710 = 10000 pixels each way and the file is over the budget, yet
  // its format is not one that recode rewrites. The broken PNG keeps 20 bytes: 8 of signature, 8
  // of chunk length and type, and 4 of width, so the height is missing. Both broken files get
  // limits of 10 and 1, so passing them on cannot be explained by their being small enough.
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
    auto r = recode(Context(), c.name, c.bytes, c.edge, c.budget);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->reencoded);
    EXPECT_FALSE(r->overPixelLimit);
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

// A few bytes of header can ask for gigabytes of canvas, so the declared size has to be checked
// before decoding. Crossing the limit is a normal result and not an error: the caller gets the
// original bytes, the flag, and the declared width and height.
TEST(Recode, AHeaderDeclaringTooManyPixelsIsNeverDecoded) {
  const std::string tiny_but_huge = png_declaring(100000, 100000);
  ASSERT_LT(tiny_but_huge.size(), size_t(100));
  const std::string jpeg = jpeg_declaring(jpeg_of(quadrants(16, 16)), 60000, 60000);
  for (const std::string& bytes : {tiny_but_huge, jpeg}) {
    auto r = recode(Context(), "huge", bytes, kEdge, kBudget);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->overPixelLimit);
    EXPECT_FALSE(r->reencoded);
    EXPECT_EQ(r->bytes, bytes);
    // The width is widened before the product: 60000 * 60000 = 3,600,000,000 does not fit a 32-bit
    // int.
    EXPECT_GT(int64_t{r->width} * r->height, kMaxPixels);
  }
}

// A failed decode is reported inside a successful result: undecodable holds the reason and bytes
// holds the input, so the caller can still keep the file. The 7000 x 7000 pictures reach this path
// rather than the pixel limit, so the decoder has to turn them down itself.
TEST(Recode, APictureThatDoesNotDecodeIsKeptAsItCame) {
  std::string cut_png = png_of(noise(64, 64));
  cut_png.resize(cut_png.size() / 2);  // the header reads, the pixels stop halfway
  std::string cut_jpeg = jpeg_of(noise(64, 64));
  cut_jpeg.resize(cut_jpeg.size() / 2);  // the decoder only warns, and would make up the rest
  struct Case {
    std::string name, bytes, why;
  };
  for (const Case& c : std::vector<Case>{
           {"cut.png", cut_png, "imaging: decode png image \"cut.png\": "},
           {"cut.jpg", cut_jpeg, "imaging: decode jpeg image \"cut.jpg\": "},
           // 172 bytes or so, declaring 7000 x 7000: nothing to decode, a canvas of 196 MB to fill.
           {"bomb.jpg", jpeg_without_scan_data(7000, 7000), "imaging: decode jpeg image \"bomb.jpg\": "},
           // Every scan is a pass over the whole picture: refused before any is read.
           {"scans.jpg", progressive_empty_scans(7000, 7000, 20000),
            "imaging: decode jpeg image \"scans.jpg\": more than 64 scans"},
           {"65.jpg", progressive_empty_scans(2000, 2000, 65),
            "imaging: decode jpeg image \"65.jpg\": more than 64 scans"},
       }) {
    SCOPED_TRACE(c.name);
    // The edge of 32 is below the side of every picture here, the 64 x 64 ones included. Without
    // that they would pass as small enough and no decode would be tried.
    auto r = recode(Context(), c.name, c.bytes, 32, 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->reencoded);
    ASSERT_TRUE(r->undecodable.has_value());
    EXPECT_THAT(r->undecodable->message(), ::testing::StartsWith(c.why));
    EXPECT_TRUE(r->bytes == c.bytes);
  }
}

TEST(Recode, ProgressivePicturesShrinkLikeOthers) {
  const std::string progressive = progressive_jpeg_of(quadrants(2400, 1800));
  ASSERT_EQ(jpegScans(progressive), 10);
  auto r = recode(Context(), "prog.jpg", progressive, kEdge, kBudget);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The message is streamed when the check fails, and then undecodable holds a value, so the
  // dereference on the right does not run on an empty optional.
  EXPECT_FALSE(r->undecodable) << r->undecodable->message();
  EXPECT_TRUE(r->reencoded);
  const auto img = decodeJpeg(r->bytes).value();
  EXPECT_EQ((Size{img.width, img.height}), (Size{1600, 1200}));
  expect_corners(img, kUpright, 3, 12);
}

// The context ends before the first call, so the outcome does not depend on timing. Cancelling has
// to surface as an error of recode. Reported as undecodable instead, it would make a sound picture
// look damaged and the caller would keep the large original.
TEST(Recode, ADecodeStopsOnceItsContextEnds) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  for (const std::string& jpeg :
       {jpeg_of(quadrants(3000, 2000)), progressive_jpeg_of(quadrants(3000, 2000))}) {
    auto r = recode(ctx, "late.jpg", jpeg, kEdge, kBudget);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
    // The decoder itself gives up, rather than finishing a picture nobody waits for.
    auto img = decodeJpeg(jpeg, ctx);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(is(img.error(), ErrCanceled)) << img.error().message();
  }
}

// Both sides must reach the target, so the side that is harder to cover decides. For 501 x 10, an
// eighth of 4000 is 500, one short, and the next step gives 1000 x 750. Since the decode is not
// smaller than the target, a later scale has nothing to enlarge. A target of 0 x 0 asks for the
// full size, not for the smallest.
TEST(DecodeJpeg, AtTheSmallestScaleThatCoversTheTarget) {
  const std::string jpeg = jpeg_of(quadrants(4000, 3000));
  struct Case {
    Size at_least, want;
  };
  for (const Case& c : std::vector<Case>{
           {{400, 300}, {500, 375}},      // 1/8
           {{501, 10}, {1000, 750}},      // 2/8: 1/8 leaves the width short
           {{1600, 1200}, {2000, 1500}},  // 4/8
           {{10, 2999}, {4000, 3000}},    // only 8/8 reaches the height
           {{0, 0}, {4000, 3000}},        // full size
       }) {
    const auto img = decodeJpeg(jpeg, Context(), c.at_least);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ((Size{img->width, img->height}), c.want) << c.at_least.width << "x" << c.at_least.height;
    expect_corners(*img, kUpright, 2, 12);
  }
}

// Counting has to follow the segment structure instead of searching for 0xff 0xda. The planted
// segment is 8 bytes: a marker of 2, then a length of 6 that counts itself and the 4 bytes after
// it. Its explicit size is needed because the literal contains a zero byte.
TEST(JpegScans, CountsTheScansOfTheStreamAlone) {
  const std::string baseline = jpeg_of(noise(64, 64));  // entropy data full of stuffed 0xff bytes
  // An APP segment holding the bytes of a start-of-scan marker is no scan.
  const std::string app("\xff\xe2\x00\x06\xff\xda\xff\xda", 8);
  struct Case {
    std::string what, bytes;
    int want;
  };
  // The extra segment goes in after the first two bytes, the start-of-image marker, where segments
  // may begin. With 20,000 scans the count stops at kMaxScans + 1 = 65, so that result means "too
  // many" and is not the real number.
  for (const Case& c : std::vector<Case>{
           {"baseline", baseline, 1},
           {"scan marker bytes in a segment", baseline.substr(0, 2) + app + baseline.substr(2), 1},
           {"progressive", progressive_jpeg_of(quadrants(64, 64)), 10},
           {"64 empty scans", progressive_empty_scans(100, 100, 64), 64},
           {"20,000 empty scans, counted to the first past the limit",
            progressive_empty_scans(100, 100, 20000), kMaxScans + 1},
           {"no JPEG", "plain text", 0},
       }) {
    EXPECT_EQ(jpegScans(c.bytes), c.want) << c.what;
  }
}

// acquire returns a Held that owns one slot until it is destroyed, or fails with ErrBusy once the
// wait given to the constructor runs out. The third call therefore takes about 100 ms to fail.
TEST(DecodeSlots, AtMostTheirCountAtOnce) {
  DecodeSlots slots(2, std::chrono::milliseconds(100));
  auto a = slots.acquire(Context());
  auto b = slots.acquire(Context());
  ASSERT_TRUE(a && b);
  auto c = slots.acquire(Context());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(is(c.error(), ErrBusy)) << c.error().message();
  { const DecodeSlots::Held given_back = std::move(*a); }
  // Moving *a into given_back handed over the slot, and the closing brace returned it. The Held
  // acquired here is a temporary and gives its slot back at the end of the statement.
  EXPECT_TRUE(slots.acquire(Context()).has_value());

  // A waiter takes the slot as soon as it is given back, and leaves when its context ends.
  DecodeSlots one(1, std::chrono::minutes(5));
  // An optional lets the other thread drop the slot at a chosen moment with reset().
  std::optional<DecodeSlots::Held> held(one.acquire(Context()).value());
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
  });
  // The allowed wait is five minutes, so success in less than one shows that the waiter was woken
  // by the release. EXPECT and not ASSERT: leaving the test here would destroy a thread that has
  // not been joined, which ends the process.
  EXPECT_TRUE(one.acquire(Context()).has_value());
  release.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  // held may be used again because release was joined, so its reset() has finished. The slot is
  // free because the Held acquired in the check above was a temporary.
  held.emplace(one.acquire(Context()).value());
  auto [ctx, cancel] = with_cancel(Context());
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto late = one.acquire(ctx);
  // Joined before the ASSERT below for the same reason: an early return must not meet a running
  // thread. ErrCanceled tells the ended context apart from a wait that ran out, which would be
  // ErrBusy.
  stop.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(is(late.error(), ErrCanceled)) << late.error().message();
}

// Orientations 5 to 8 swap the sides, so 3 x 2 becomes 2 x 3. For 6, a clockwise turn, the left
// column read upwards becomes the top row: d, a. Values outside 1 to 8, here 0 and 9, leave the
// picture as it is.
TEST(Orient, EveryOrientationTurnsAsTheCameraMeant) {
  // a b c
  // d e f
  Image src{3, 2, {}};
  for (char ch : std::string("abcdef")) src.pix.insert(src.pix.end(), {uint8_t(ch), 0, 0, 255});
  // Spells a picture from its red channel, where each source pixel carries its letter. The slash
  // after each row makes the shape part of the comparison: three slashes mean a height of 3.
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

// The first two arguments of exif_segment are the field type and the number of values; type 3 is a
// short and 4 a long. Everything that is not one integer from 1 to 8 falls back to 1, meaning
// upright. The damaged segment has a consistent length, but its directory offset of 0xffffffff
// points far outside it.
TEST(JpegOrientation, OnlyAnIntegerFromOneToEightCounts) {
  const std::string jpeg = jpeg_of(quadrants(8, 8));
  const auto with = [&](const std::string& segment) { return jpeg.substr(0, 2) + segment + jpeg.substr(2); };
  struct Case {
    std::string what;
    std::string bytes;
    int want;
  };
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

// Averaging an opaque red pixel with a transparent green one channel by channel would give a green
// of about 127. Weighted by alpha, green adds 255 * 0 = 0. Shrinking 64 to 16 puts the border
// between output columns 7 and 8, where pixels of both kinds mix.
TEST(Scale, TransparentPixelsLendNoColour) {
  // Opaque red beside fully transparent green: mixed premultiplied, no green may show.
  Image src{64, 8, std::vector<uint8_t>(64 * 8 * 4)};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = src.at(x, y);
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
    // The colour of a fully transparent pixel cannot be seen, so it is not checked.
    if (p[3] > 0) {
      EXPECT_EQ(p[1], 0) << "x=" << x << " alpha " << int(p[3]);
    }
  }
  // The outer columns lie far from the border and must keep their full and zero alpha. Without
  // these two checks an output that is transparent throughout would pass the loop.
  EXPECT_EQ(out.at(0, 0)[3], 255);
  EXPECT_EQ(out.at(15, 0)[3], 0);
}

}  // namespace
}  // namespace tessarune::imaging
