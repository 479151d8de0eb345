// recode: decode only when a limit is crossed, turn, scale, encode in the format it came in.
#include <cmath>

#include "agentkit/imaging/codec.h"
#include "base/text.h"

namespace tessarune::imaging {
namespace {

constexpr int kJpegQuality = 85;

// Everything but png goes to the JPEG decoder, so Format::none has to be sorted out before this
// call; encode and formatWord rely on the same.
Result<Image> decode(Format f, std::string_view bytes) {
  return f == Format::png ? decodePng(bytes) : decodeJpeg(bytes);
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

// 4000 x 3000 with max_edge 1600 gives 1600 x 1200. For 5000 x 1 with 100 the short side rounds to
// 0 and is raised to 1. A max_edge above the longer side would enlarge, so recode calls this only
// when shrink holds.
Size scaledSize(int width, int height, int max_edge) {
  if (width < 1 || height < 1 || max_edge < 1) return {width, height};
  const auto ratio = [&](int side, int longer) {
    return std::max(1, static_cast<int>(std::round(static_cast<double>(max_edge) * side / longer)));
  };
  if (height > width) return {ratio(width, height), max_edge};
  return {max_edge, ratio(height, width)};
}

Result<Recoded> recode(std::string_view name, std::string bytes, int max_edge, int64_t budget) {
  Recoded out;
  const Format format = sniff(bytes);
  if (format == Format::none) {
    out.bytes = std::move(bytes);
    return out;
  }
  // An unreadable header is not an error: the bytes go back as they came, with width and height
  // left at 0.
  auto header = format == Format::png ? pngSize(bytes) : jpegSize(bytes);
  if (!header) {
    out.bytes = std::move(bytes);
    return out;
  }
  out.width = header->width;
  out.height = header->height;
  const bool shrink = max_edge > 0 && max_edge < std::max(header->width, header->height);
  const bool over_budget = budget > 0 && static_cast<uint64_t>(budget) < bytes.size();
  // Widened before multiplying, as 50000 x 50000 already overflows a 32-bit int. Exactly
  // kMaxPixels still passes.
  out.overPixelLimit = static_cast<int64_t>(header->width) * header->height > kMaxPixels;
  if ((!shrink && !over_budget) || out.overPixelLimit) {
    out.bytes = std::move(bytes);
    return out;
  }

  auto img = decode(format, bytes);
  if (!img)
    return fail(wrapf(img.error(), "imaging: decode {} image {}", formatWord(format), text::quote(name)));
  // The orientation is read from the original bytes, since the decoded image holds pixels alone.
  // Turning comes before scaling so that scaledSize sees the upright sides.
  if (format == Format::jpeg) *img = orient(std::move(*img), jpegOrientation(bytes));
  if (shrink) *img = scale(*img, scaledSize(img->width, img->height, max_edge));
  auto encoded = encode(format, *img);
  if (!encoded)
    return fail(wrapf(encoded.error(), "imaging: encode {} {}", formatWord(format), text::quote(name)));
  out.bytes = std::move(*encoded);
  out.reencoded = true;
  return out;
}

}  // namespace tessarune::imaging
