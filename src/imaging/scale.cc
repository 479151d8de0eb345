// The Catmull-Rom scaler: the cubic convolution with support 2, widened by the ratio when
// shrinking so that every source pixel counts, with the weights of each target pixel normalised
// over the source pixels that exist (so edges keep their colour).
//
// Colours are mixed premultiplied by alpha. Rows are scaled across first, on demand, into a
// window just tall enough for one target row's taps, so memory stays a few rows above the canvas.
#include <algorithm>
#include <cmath>

#include "imaging/imaging.h"

namespace tessarune::imaging {
namespace {

constexpr double kSupport = 2;

double catmull_rom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

struct Tap {
  int coord;
  float weight;
};

// For each of dst positions along one axis, the source positions and their normalised weights.
std::vector<std::vector<Tap>> taps(int src, int dst) {
  const double ratio = static_cast<double>(src) / dst;
  const double widen = std::max(ratio, 1.0);
  const double half = kSupport * widen;
  std::vector<std::vector<Tap>> out(static_cast<size_t>(dst));
  for (int d = 0; d < dst; ++d) {
    const double center = (d + 0.5) * ratio - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(center - half)));
    const int hi = std::min(src, static_cast<int>(std::ceil(center + half)) + 1);
    std::vector<double> w;
    double total = 0;
    for (int s = lo; s < hi; ++s) {
      const double t = std::abs(s - center) / widen;
      const double k = t < kSupport ? catmull_rom(t) : 0;
      w.push_back(k);
      total += k;
    }
    auto& row = out[static_cast<size_t>(d)];
    for (int s = lo; s < hi; ++s) {
      const double k = w[static_cast<size_t>(s - lo)];
      if (k != 0) row.push_back({s, static_cast<float>(k / total)});
    }
  }
  return out;
}

// One source row scaled across, premultiplied, as 4 floats per target pixel.
void scale_row(const Image& src, int y, const std::vector<std::vector<Tap>>& across,
               std::vector<float>& out) {
  for (size_t x = 0; x < across.size(); ++x) {
    float acc[4] = {0, 0, 0, 0};
    for (const Tap& t : across[x]) {
      const uint8_t* p = src.at(t.coord, y);
      const float a = p[3] * t.weight;
      acc[0] += p[0] * a;
      acc[1] += p[1] * a;
      acc[2] += p[2] * a;
      acc[3] += a;
    }
    // Colours carry alpha / 255, so a fully opaque pixel keeps its 0..255 scale.
    out[x * 4 + 0] = acc[0] / 255;
    out[x * 4 + 1] = acc[1] / 255;
    out[x * 4 + 2] = acc[2] / 255;
    out[x * 4 + 3] = acc[3];
  }
}

uint8_t clamp_byte(float v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace

Image scale(const Image& src, Size size) {
  Image out{size.width, size.height, {}};
  out.pix.resize(static_cast<size_t>(size.width) * size.height * 4);
  if (src.width < 1 || src.height < 1 || size.width < 1 || size.height < 1) return out;
  const auto across = taps(src.width, size.width);
  const auto down = taps(src.height, size.height);
  size_t window = 1;
  for (const auto& t : down)
    window = std::max(window, t.empty() ? 1 : size_t(t.back().coord - t.front().coord + 1));

  // rows[r % window] holds source row r scaled across, once it was needed.
  std::vector<std::vector<float>> rows(window, std::vector<float>(static_cast<size_t>(size.width) * 4));
  std::vector<int> held(window, -1);
  for (int y = 0; y < size.height; ++y) {
    const auto& tv = down[static_cast<size_t>(y)];
    for (const Tap& t : tv) {
      const size_t slot = static_cast<size_t>(t.coord) % window;
      if (held[slot] != t.coord) {
        scale_row(src, t.coord, across, rows[slot]);
        held[slot] = t.coord;
      }
    }
    for (int x = 0; x < size.width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const Tap& t : tv) {
        const float* p = &rows[static_cast<size_t>(t.coord) % window][static_cast<size_t>(x) * 4];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * t.weight;
      }
      uint8_t* q = out.at(x, y);
      const float a = std::clamp(acc[3], 0.0f, 255.0f);
      q[3] = clamp_byte(a);
      for (int ch = 0; ch < 3; ++ch) {
        // Premultiplied colours cannot pass their alpha; the kernel's lobes can overshoot.
        const float c = std::clamp(acc[ch], 0.0f, a);
        q[ch] = a > 0 ? clamp_byte(c * 255 / a) : 0;
      }
    }
  }
  return out;
}

}  // namespace tessarune::imaging
