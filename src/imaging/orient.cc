// Turning a picture upright by its EXIF orientation.
#include <cstring>

#include "imaging/imaging.h"

namespace tessarune::imaging {
namespace {

// Where the pixel (x, y) of the turned picture comes from, in a source of w x h.
struct Point {
  int x, y;
};
Point source_of(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {y, h - 1 - x};
    case 7:
      return {w - 1 - y, h - 1 - x};
    default:  // 8
      return {w - 1 - y, x};
  }
}

// A new picture whose every pixel is taken from src where source_of says.
Image permute(const Image& src, int orientation) {
  const bool swaps = orientation >= 5;
  Image out{swaps ? src.height : src.width, swaps ? src.width : src.height, {}};
  out.pix.resize(src.pix.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const Point p = source_of(orientation, x, y, src.width, src.height);
      std::memcpy(out.at(x, y), src.at(p.x, p.y), 4);
    }
  }
  return out;
}

}  // namespace

Image orient(Image img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  return permute(img, orientation);
}

}  // namespace tessarune::imaging
