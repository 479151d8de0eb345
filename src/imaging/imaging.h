// Uploaded pictures shrunk before they are stored, JPEG pictures turned upright, and the display
// and stored names of uploaded files. No input or output of its own: every function takes bytes or
// text and gives bytes or text; the only state is the DecodeSlots a caller hands in.
//
// recode judges the format by the content, never by the name, and reads only the header unless a
// limit is crossed: PNG and JPEG are decoded, turned (JPEG only, by its EXIF orientation), scaled
// with the Catmull-Rom kernel into a canvas of the target size and encoded in the format they came
// in (PNG at best compression, JPEG at quality 85 without EXIF). Every other file passes untouched.
//
// The work is bounded, not only the declared size: a JPEG is decoded at the smallest DCT scale that
// still covers the target, with its decoder's memory capped; one of more than kMaxScans scans is
// refused unread; a JPEG decode that meets any warning (a stream cut short, bytes out of place)
// fails; and a JPEG decode stops once its context ends (a PNG one is not encoded after it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tessarune::imaging {

// A picture whose header declares more pixels than this is never decoded: recode passes it on.
inline constexpr int64_t kMaxPixels = 50'000'000;
// A JPEG of more scans is refused before decoding: each scan costs a pass over the whole picture.
inline constexpr int kMaxScans = 64;
// What the JPEG decoder may hold besides the picture it returns (a progressive file keeps every
// coefficient of the picture); a file that needs more is refused.
inline constexpr int64_t kMaxJpegDecoderBytes = int64_t{96} << 20;

// No decode slot came free in time.
extern const Error ErrBusy;  // "imaging: too many pictures are being decoded"

// At most count decodes at once among the recode calls that share it. A caller waits for a free
// slot at most max_wait, and never past its context. Safe for any number of threads.
class DecodeSlots {
 public:
  DecodeSlots(int count, Duration max_wait) : free_(count), max_wait_(max_wait) {}

  // A slot, given back when it is destroyed.
  class Held {
   public:
    explicit Held(DecodeSlots* owner) : owner_(owner) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    DecodeSlots* owner_;
  };

  // A free slot at once when there is one; else ErrBusy after max_wait, or the context's error.
  Result<Held> acquire(const Context& ctx);

 private:
  void release();

  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
  Duration max_wait_;
};

struct Recoded {
  std::string bytes;       // the bytes to use
  bool reencoded = false;  // decoded and encoded anew
  // The header declared more than kMaxPixels: the bytes are the input, untouched.
  bool overPixelLimit = false;
  // Why a PNG or JPEG whose header reads did not decode ("imaging: decode jpeg image \"a.jpg\":
  // ..."): the bytes are the input, untouched, as for a file that is no picture.
  std::optional<Error> undecodable;
  int width = 0, height = 0;  // as the header declares them; 0 for a file that is no PNG or JPEG
};

// max_edge 0: no edge limit; budget 0: no byte limit. A decode takes one of slots (none: no
// bound); once ctx ends the call fails with ctx's error, a JPEG decode at once. Errors otherwise only when no
// slot comes free (ErrBusy) or the encoding fails ("imaging: encode png \"a.png\": ...").
Result<Recoded> recode(const Context& ctx, std::string_view name, std::string bytes, int max_edge,
                       int64_t budget, DecodeSlots* slots = nullptr);

// The name shown to the user: the part after the last "/" or "\", control characters dropped,
// white space trimmed; "" for "." and "..", or when nothing is left.
std::string DisplayName(std::string_view sent);

// The name a file is stored under: the display name's stem (reserved characters dropped, at most
// 60 characters), "-", 8 hex digits of hashOf, and the extension (at most 32 bytes). The stem is
// cut further, on a character boundary, so the name never passes 255 bytes.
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
