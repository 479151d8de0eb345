// recode: decode only when a limit is crossed, turn, scale, encode in the format it came in.
#include <cmath>
#include <optional>

#include "base/text.h"
#include "imaging/codec.h"

namespace tessarune::imaging {
namespace {

// Bytes of an unknown format, with an unreadable header, within both limits or over the pixel
// limit go back as they came. The rest are decoded, turned upright, scaled if needed and encoded
// again, with reencoded set. A picture that fails to decode is no failure of the call: its error
// goes into undecodable beside the original bytes. The call itself fails when no slot is acquired,
// the context is done or encoding fails.
constexpr int kJpegQuality = 85;

// An orientation of 5 to 8 swaps the sides.
Size turned(Size s, int orientation) {
  // Swapping twice gives back the same sides, so recode uses this both from stored to upright and
  // from upright to stored.
  return orientation >= 5 && orientation <= 8 ? Size{s.height, s.width} : s;
}

Error decodeError(Format f, std::string_view name, const Error& cause) {
  return wrapf(cause, "imaging: decode {} image {}", formatWord(f), text::quote(name));
}

Result<std::string> encode(Format f, const Image& img) {
  return f == Format::png ? encodePng(img) : encodeJpeg(img, kJpegQuality);
}

}  // namespace

Format sniff(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
  if (bytes.starts_with("\xff\xd8")) return Format::jpeg;
  return Format::none;
}

std::string_view formatWord(Format f) {
  return f == Format::png ? "png" : "jpeg";
}

// The longer side becomes max_edge and the other follows in proportion, at least 1: 4000x3000 at
// 1000 gives 1000x750, and 5000x1 gives 1000x1. It would enlarge a smaller picture too, so recode
// calls it only when shrinking.
Size scaledSize(int width, int height, int max_edge) {
  if (width < 1 || height < 1 || max_edge < 1) return {width, height};
  const auto ratio = [&](int side, int longer) {
    return std::max(1, static_cast<int>(std::round(static_cast<double>(max_edge) * side / longer)));
  };
  if (height > width) return {ratio(width, height), max_edge};
  return {max_edge, ratio(height, width)};
}

Result<Recoded> recode(const Context& ctx, std::string_view name, std::string bytes, int max_edge,
                       int64_t budget, DecodeSlots* slots) {
  Recoded out;
  const Format format = sniff(bytes);
  if (format == Format::none) {
    out.bytes = std::move(bytes);
    return out;
  }
  auto header = format == Format::png ? pngSize(bytes) : jpegSize(bytes);
  if (!header) {
    out.bytes = std::move(bytes);
    return out;
  }
  out.width = header->width;
  out.height = header->height;
  const bool shrink = max_edge > 0 && max_edge < std::max(header->width, header->height);
  const bool over_budget = budget > 0 && static_cast<uint64_t>(budget) < bytes.size();
  // Widened before multiplying: 50000x50000 is 2.5 billion, more than a 32-bit int holds.
  out.overPixelLimit = static_cast<int64_t>(header->width) * header->height > kMaxPixels;
  if ((!shrink && !over_budget) || out.overPixelLimit) {
    out.bytes = std::move(bytes);
    return out;
  }

  if (format == Format::jpeg && jpegScans(bytes) > kMaxScans) {
    out.undecodable = decodeError(format, name, errorf("more than {} scans", kMaxScans));
    out.bytes = std::move(bytes);
    return out;
  }
  // Declared at function level so that the held slot spans decoding, scaling and encoding.
  std::optional<DecodeSlots::Held> slot;
  if (slots != nullptr) slot.emplace(TRY(slots->acquire(ctx)));

  const int orientation = format == Format::jpeg ? jpegOrientation(bytes) : 1;
  const Size upright = turned({header->width, header->height}, orientation);
  const Size target = shrink ? scaledSize(upright.width, upright.height, max_edge) : upright;
  // The decoder works on stored sides, so the target is turned back: 4000x3000 with orientation 6
  // and max_edge 1000 has the upright target 750x1000, and the decoder is given 1000x750.
  auto img = format == Format::png ? decodePng(bytes) : decodeJpeg(bytes, ctx, turned(target, orientation));
  // A PNG decode cannot be stopped halfway: its end is where a request that left is noticed.
  if (ctx.done()) return fail(context_error(ctx));
  if (!img) {
    out.undecodable = decodeError(format, name, img.error());
    out.bytes = std::move(bytes);
    return out;
  }
  *img = orient(std::move(*img), orientation);
  if (shrink || img->width != target.width || img->height != target.height) *img = scale(*img, target);
  auto encoded = encode(format, *img);
  if (!encoded)
    return fail(wrapf(encoded.error(), "imaging: encode {} {}", formatWord(format), text::quote(name)));
  out.bytes = std::move(*encoded);
  out.reencoded = true;
  return out;
}

}  // namespace tessarune::imaging
