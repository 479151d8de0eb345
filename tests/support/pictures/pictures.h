// Pictures for the tests, made with the real codecs: solid quadrants that survive JPEG and
// scaling, an EXIF block with an orientation, and headers that declare more than they hold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/codec.h"

namespace tessarune::imaging::testing {

struct Rgb {
  uint8_t r, g, b;
};

// Four quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
inline constexpr Rgb kTopLeft{220, 20, 20}, kTopRight{20, 200, 20}, kBottomLeft{20, 20, 220},
    kBottomRight{240, 240, 240};

inline Image quadrants(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kTopLeft : kTopRight) : (x < w / 2 ? kBottomLeft : kBottomRight);
      uint8_t* p = img.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  return img;
}

// Pixels that no compressor can shrink much.
inline Image noise(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t s = 12345;
  for (size_t i = 0; i < img.pix.size(); ++i) {
    s = s * 1103515245 + 12345;
    img.pix[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(s >> 16);
  }
  return img;
}

inline std::string png_of(const Image& img) {
  auto bytes = encodePng(img);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

inline std::string jpeg_of(const Image& img, int quality = 90) {
  auto bytes = encodeJpeg(img, quality);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// An APP1 EXIF segment (big-endian TIFF) with one IFD0 entry: tag 0x0112 of the given type and
// count, its value in the entry's 4 bytes.
inline std::string exif_segment(uint16_t type, uint32_t count, uint32_t value, bool little_endian = false) {
  std::string tiff;
  auto put16 = [&](uint16_t v) {
    if (little_endian) {
      tiff += static_cast<char>(v & 0xff), tiff += static_cast<char>(v >> 8);
    } else {
      tiff += static_cast<char>(v >> 8), tiff += static_cast<char>(v & 0xff);
    }
  };
  auto put32 = [&](uint32_t v) {
    if (little_endian) {
      put16(static_cast<uint16_t>(v & 0xffff)), put16(static_cast<uint16_t>(v >> 16));
    } else {
      put16(static_cast<uint16_t>(v >> 16)), put16(static_cast<uint16_t>(v & 0xffff));
    }
  };
  tiff += little_endian ? "II" : "MM";
  put16(42);
  put32(8);  // IFD0 right after the header
  put16(1);  // one entry
  put16(0x0112);
  put16(type);
  put32(count);
  // A SHORT value sits in the first two bytes of the value field.
  if (type == 3) {
    put16(static_cast<uint16_t>(value)), put16(0);
  } else {
    put32(value);
  }
  put32(0);  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t len = payload.size() + 2;
  return std::string("\xff\xe1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff) + payload;
}

// jpeg with an EXIF orientation segment right after its start marker.
inline std::string with_orientation(const std::string& jpeg, int orientation) {
  return jpeg.substr(0, 2) + exif_segment(3, 1, static_cast<uint32_t>(orientation)) + jpeg.substr(2);
}

// The picture as a progressive JPEG (the library's simple progression: ten scans for colour).
std::string progressive_jpeg_of(const Image& img);

// A PNG whose header declares w x h but whose pixel data is a few bytes of nothing.
std::string png_declaring(uint32_t w, uint32_t h);

// jpeg with the size its frame header declares replaced.
inline std::string jpeg_declaring(std::string jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xff && (static_cast<uint8_t>(jpeg[i + 1]) & 0xf0) == 0xc0 &&
        static_cast<uint8_t>(jpeg[i + 1]) != 0xc4) {
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h & 0xff);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w & 0xff);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A baseline JPEG whose header declares w x h and which ends right after its scan header: no
// scan data at all, a few hundred bytes.
inline std::string jpeg_without_scan_data(uint16_t w, uint16_t h) {
  const std::string jpeg = jpeg_declaring(jpeg_of(quadrants(16, 16)), w, h);
  const size_t sos = jpeg.find("\xff\xda");
  EXPECT_NE(sos, std::string::npos);
  const size_t header_end =
      sos + 2 + ((size_t{static_cast<uint8_t>(jpeg[sos + 2])} << 8) | static_cast<uint8_t>(jpeg[sos + 3]));
  return jpeg.substr(0, header_end) + "\xff\xd9";
}

// A progressive JPEG declaring w x h whose frame is followed by scans empty scans of the first
// component's DC coefficients, ten bytes each.
inline std::string progressive_empty_scans(uint16_t w, uint16_t h, int scans) {
  std::string jpeg = jpeg_declaring(jpeg_of(quadrants(16, 16)), w, h);
  const size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 1] = '\xc2';
  std::string out = jpeg.substr(0, jpeg.find("\xff\xda"));
  out.reserve(out.size() + size_t(scans) * 10 + 2);
  for (int i = 0; i < scans; ++i) out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  return out + "\xff\xd9";
}

// How far a pixel is from a colour, the largest of the three channel differences.
inline int distance(const uint8_t* p, Rgb c) {
  return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
}

// The colours near the four corners of img, as many pixels in as margin, each within tolerance:
// top-left, top-right, bottom-left, bottom-right.
inline void expect_corners(const Image& img, std::array<Rgb, 4> want, int margin, int tolerance) {
  const int r = img.width - 1 - margin, b = img.height - 1 - margin;
  EXPECT_LE(distance(img.at(margin, margin), want[0]), tolerance) << "top-left";
  EXPECT_LE(distance(img.at(r, margin), want[1]), tolerance) << "top-right";
  EXPECT_LE(distance(img.at(margin, b), want[2]), tolerance) << "bottom-left";
  EXPECT_LE(distance(img.at(r, b), want[3]), tolerance) << "bottom-right";
}

// A quarter turn clockwise moves the quadrants so.
inline constexpr std::array<Rgb, 4> kTurnedClockwise{kBottomLeft, kTopLeft, kBottomRight, kTopRight};
inline constexpr std::array<Rgb, 4> kUpright{kTopLeft, kTopRight, kBottomLeft, kBottomRight};

}  // namespace tessarune::imaging::testing
