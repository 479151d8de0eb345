// The PNG and JPEG codecs under recode, over libpng and libjpeg-turbo. Internal to the package
// and its tests. Errors carry the library's own message.
#pragma once

#include <string>
#include <string_view>

#include "agentkit/imaging/imaging.h"
#include "base/error.h"

namespace tessarune::imaging {

enum class Format { none, png, jpeg };

// By the signature at the start of the bytes.
Format sniff(std::string_view bytes);
// "png" or "jpeg".
std::string_view formatWord(Format f);

// The size the header declares, read without decoding a pixel.
Result<Size> pngSize(std::string_view bytes);
Result<Size> jpegSize(std::string_view bytes);

Result<Image> decodePng(std::string_view bytes);
Result<Image> decodeJpeg(std::string_view bytes);

// Best compression; without an alpha channel when every pixel is opaque.
Result<std::string> encodePng(const Image& img);
// The colours only (alpha is dropped), 4:2:0, no EXIF block.
Result<std::string> encodeJpeg(const Image& img, int quality);

}  // namespace tessarune::imaging
