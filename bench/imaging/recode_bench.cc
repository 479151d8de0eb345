// recode of camera-sized pictures as uploads meet it: decode, turn, scale to 1600 and encode, and
// the Catmull-Rom scaler alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "imaging/codec.h"

namespace tessarune::imaging {
namespace {

// A smooth gradient with some grain, as photographs compress.
Image photo(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  // A fixed seed gives every run the same grain, so runs can be compared.
  uint32_t s = 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245 + 12345;
      uint8_t* p = img.at(x, y);
      // x stays below w, so the ramp starts at 0 and stops just short of 255: at w = 4000 the last
      // column gets 3999 * 255 / 4000 = 254.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      // Bits 16 to 21 of the generator, since its low bits repeat with short periods; blue is
      // noise from 0 to 63.
      p[2] = static_cast<uint8_t>((s >> 16) & 0x3f);
      p[3] = 255;
    }
  }
  return img;
}

void BM_RecodeJpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::string jpeg = encodeJpeg(photo(w, h), 92).value();
  for (auto _ : state) {
    auto r = recode(Context(), "photo.jpg", jpeg, 1600, 204800);
    // A picture handed back without re-encoding would time far less work, so it ends the run
    // instead of giving a figure.
    if (!r || !r->reencoded) std::abort();
    benchmark::DoNotOptimize(r->bytes.data());
  }
  state.SetLabel(std::to_string(jpeg.size() >> 10) + " KiB in");
}
BENCHMARK(BM_RecodeJpeg)->Args({4000, 3000})->Args({5000, 4000})->Unit(benchmark::kMillisecond);

void BM_RecodePng(benchmark::State& state) {
  const std::string png = encodePng(photo(3000, 2000)).value();
  for (auto _ : state) {
    auto r = recode(Context(), "shot.png", png, 1600, 204800);
    if (!r || !r->reencoded) std::abort();
    benchmark::DoNotOptimize(r->bytes.data());
  }
}
BENCHMARK(BM_RecodePng)->Unit(benchmark::kMillisecond);

void BM_Scale(benchmark::State& state) {
  const Image src = photo(5000, 4000);
  for (auto _ : state) {
    // The result is a new picture on each pass, so making and freeing it counts in the time.
    Image out = scale(src, scaledSize(src.width, src.height, 1600));
    benchmark::DoNotOptimize(out.pix.data());
  }
}
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessarune::imaging
BENCHMARK_MAIN();
