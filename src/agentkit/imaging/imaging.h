// Uploaded pictures shrunk before they are stored, JPEG pictures turned upright, and the display
// and stored names of uploaded files. No state and no input or output of its own: every function
// takes bytes or text and gives bytes or text.
//
// recode judges the format by the content, never by the name, and reads only the header unless a
// limit is crossed: PNG and JPEG are decoded, turned (JPEG only, by its EXIF orientation), scaled
// with the Catmull-Rom kernel into a canvas of the target size and encoded in the format they came
// in (PNG at best compression, JPEG at quality 85 without EXIF). Every other file passes untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::imaging {

// A picture whose header declares more pixels than this is never decoded: recode passes it on.
inline constexpr int64_t kMaxPixels = 50'000'000;

struct Recoded {
  std::string bytes;       // the bytes to use
  bool reencoded = false;  // decoded and encoded anew
  // The header declared more than kMaxPixels: the bytes are the input, untouched.
  bool overPixelLimit = false;
  int width = 0, height = 0;  // as the header declares them; 0 for a file that is no PNG or JPEG
};

// max_edge 0: no edge limit; budget 0: no byte limit. Errors only for a PNG or JPEG whose header
// reads but whose body does not decode ("imaging: decode jpeg image \"a.jpg\": ..."), or whose
// encoding fails.
Result<Recoded> recode(std::string_view name, std::string bytes, int max_edge, int64_t budget);

// The name shown to the user: the part after the last "/" or "\", control characters dropped,
// white space trimmed; "" for "." and "..", or when nothing is left.
std::string DisplayName(std::string_view sent);

// The name a file is stored under: the display name's stem (reserved characters dropped, at most
// 60 characters), "-", 8 hex digits of hashOf, and the extension.
std::string HashedName(std::string_view sent, uint64_t size, const Time& at);

// --- The rules behind them, exposed for their tests ------------------------------------------------

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;  // 4 * width * height

  const uint8_t* at(int x, int y) const { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
  uint8_t* at(int x, int y) { return &pix[(static_cast<size_t>(y) * width + x) * 4]; }
};

struct Size {
  int width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The longer side becomes max_edge, the other keeps the ratio (rounded half away from zero, at
// least 1); unchanged when any of the three is below 1.
Size scaledSize(int width, int height, int max_edge);

// The EXIF orientation of JPEG bytes, 1 when it cannot be read or lies outside 1 to 8.
int jpegOrientation(std::string_view jpeg);

// The image turned by an EXIF orientation; 1 and unknown values give the image unchanged.
Image orient(Image img, int orientation);

// The image scaled to size with the Catmull-Rom kernel.
Image scale(const Image& src, Size size);

// The first 8 hex digits of SHA-256 over: sent, 0, size (u64 big-endian), 0, the time in
// milliseconds since the epoch (i64 big-endian).
std::string hashOf(std::string_view sent, uint64_t size, const Time& at);

}  // namespace tessarune::imaging
