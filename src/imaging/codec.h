// The PNG and JPEG codecs under recode, over libpng and libjpeg-turbo. Internal to the package
// and its tests. Errors carry the library's own message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imaging/imaging.h"

namespace tessarune::imaging {

enum class Format { none, png, jpeg };

// By the signature at the start of the bytes.
Format sniff(std::string_view bytes);
// "png" or "jpeg".
std::string_view formatWord(Format f);

// The size the header declares, read without decoding a pixel.
Result<Size> pngSize(std::string_view bytes);
Result<Size> jpegSize(std::string_view bytes);

// The number of scans (start-of-scan markers) of a JPEG, counted by walking its segments without
// decoding; counting stops once it passes stop_after.
int jpegScans(std::string_view bytes, int stop_after = kMaxScans);

Result<Image> decodePng(std::string_view bytes);
// The whole picture, at the smallest DCT scale (n/8 for n from 1 to 8) whose picture still covers
// at_least in both directions; full size when at_least is zero. Any warning of the decoder fails
// the decode, and so does ctx ending (with its error).
Result<Image> decodeJpeg(std::string_view bytes, const Context& ctx = {}, Size at_least = {});

// Best compression; without an alpha channel when every pixel is opaque.
Result<std::string> encodePng(const Image& img);
// The colours only (alpha is dropped), 4:2:0, no EXIF block.
Result<std::string> encodeJpeg(const Image& img, int quality);

}  // namespace tessarune::imaging
