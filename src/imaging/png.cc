// PNG over libpng: the header and the pixels through its simplified reader, which keeps its
// error handling to itself; the encoder through the full writer, for the compression level.
#include <png.h>

#include <csetjmp>

#include "imaging/codec.h"

namespace tessarune::imaging {
namespace {

// A simplified reader with the header read; freed with the object.
struct PngReader {
  png_image img{};
  ~PngReader() { png_image_free(&img); }

  Result<void> begin(std::string_view bytes) {
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0)
      return failf("{}", img.message);
    return ok();
  }
};

// Everything the writer's callbacks and the code after a jump read, kept in memory.
struct PngWriteState {
  std::string out;
  std::string error;
  bool rgb = false;
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngWriteState*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}

void on_error(png_structp png, png_const_charp msg) {
  static_cast<PngWriteState*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

bool opaque(const Image& img) {
  for (size_t i = 3; i < img.pix.size(); i += 4) {
    if (img.pix[i] != 0xff) return false;
  }
  return true;
}

}  // namespace

Result<Size> pngSize(std::string_view bytes) {
  PngReader r;
  TRY(r.begin(bytes));
  return Size{static_cast<int>(r.img.width), static_cast<int>(r.img.height)};
}

Result<Image> decodePng(std::string_view bytes) {
  PngReader r;
  TRY(r.begin(bytes));
  r.img.format = PNG_FORMAT_RGBA;
  // Sixteen-bit samples are sRGB like eight-bit ones: cut to their high byte, not re-gamma'd.
  r.img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  Image out{static_cast<int>(r.img.width), static_cast<int>(r.img.height), {}};
  out.pix.resize(PNG_IMAGE_SIZE(r.img));
  if (png_image_finish_read(&r.img, nullptr, out.pix.data(), 0, nullptr) == 0)
    return failf("{}", r.img.message);
  return out;
}

Result<std::string> encodePng(const Image& img) {
  PngWriteState state;
  std::vector<png_bytep> rows(static_cast<size_t>(img.height));
  for (int y = 0; y < img.height; ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.at(0, y));
  state.rgb = opaque(img);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (png == nullptr) return failf("cannot create the encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return failf("cannot create the encoder");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return failf("{}", state.error);
  }
  png_set_write_fn(png, &state, on_write, nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               state.rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows stay RGBA; for an RGB file the writer drops the fourth byte.
  if (state.rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(state.out);
}

}  // namespace tessarune::imaging
