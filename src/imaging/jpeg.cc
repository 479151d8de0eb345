// JPEG over libjpeg-turbo. The library reports a fatal error by calling back, and the callback
// jumps back into the function that set the jump, so each of these functions keeps its C++
// objects alive across the library calls and cleans up in one place. The progress monitor jumps
// the same way once the decode's context ends.
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "imaging/codec.h"

namespace tessarune::imaging {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool strict = false;           // a warning fails like an error
  const Context* ctx = nullptr;  // a decode stops once it ends
  std::optional<Error> stopped;  // why the progress monitor stopped it
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Level -1 is a warning (a stream cut short, stray bytes): the decoder would go on guessing, over
// a canvas as large as the header claims. Higher levels are traces.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && reinterpret_cast<JpegError*>(cinfo->err)->strict) on_error(cinfo);
}

void install(JpegError& err, jpeg_common_struct* cinfo) {
  cinfo->err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.message[0] = '\0';
}

// Called between pieces of work, every scan and row included.
void on_progress(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (err->ctx == nullptr || !err->ctx->done()) return;
  err->stopped = context_error(*err->ctx);
  std::longjmp(err->jump, 1);
}

const unsigned char* data_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Adobe's CMYK is stored inverted; plain CMYK is not.
void cmyk_to_rgba(const uint8_t* cmyk, uint8_t* rgba, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgba += 4) {
    const int k = inverted ? cmyk[3] : 255 - cmyk[3];
    for (int ch = 0; ch < 3; ++ch) {
      const int c = inverted ? cmyk[ch] : 255 - cmyk[ch];
      rgba[ch] = static_cast<uint8_t>((c * k + 127) / 255);
    }
    rgba[3] = 0xff;
  }
}

// The smallest n of 1 to 8 for which side * n / 8, rounded up, still reaches want; 8 for no want.
unsigned scale_eighths(unsigned side, int want) {
  if (want <= 0) return 8;
  for (unsigned n = 1; n < 8; ++n) {
    if ((static_cast<uint64_t>(side) * n + 7) / 8 >= static_cast<uint64_t>(want)) return n;
  }
  return 8;
}

// The header, and with pixels the whole picture; without, the image holds the size alone.
Result<Image> readJpeg(std::string_view bytes, bool pixels, const Context* ctx, Size at_least) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  jpeg_progress_mgr progress{};
  Image out;
  std::vector<uint8_t> row;  // one row as the library gives it: RGBA, or CMYK
  install(err, reinterpret_cast<jpeg_common_struct*>(&cinfo));
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (err.stopped) return fail(*err.stopped);
    return failf("{}", err.message);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxJpegDecoderBytes;
  jpeg_mem_src(&cinfo, data_of(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  out.width = static_cast<int>(cinfo.image_width);
  out.height = static_cast<int>(cinfo.image_height);
  if (!pixels) {
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  err.strict = true;
  err.ctx = ctx;
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  cinfo.scale_num = std::max(scale_eighths(cinfo.image_width, at_least.width),
                             scale_eighths(cinfo.image_height, at_least.height));
  cinfo.scale_denom = 8;
  // The library turns YCbCr and grey into RGBA itself, but not CMYK.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  const size_t stride = static_cast<size_t>(out.width) * 4;
  row.resize(stride);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW target = row.data();
    jpeg_read_scanlines(&cinfo, &target, 1);
    // Made once a row came out whole: a file that declares a picture and holds nothing costs nothing.
    if (out.pix.empty()) out.pix.resize(stride * static_cast<size_t>(out.height));
    if (cmyk) {
      cmyk_to_rgba(row.data(), out.at(0, y), out.width, cinfo.saw_Adobe_marker);
    } else {
      std::memcpy(out.at(0, y), row.data(), stride);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

bool standalone(uint8_t marker) {
  return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8);  // TEM, RST0 to RST7, SOI
}

}  // namespace

Result<Size> jpegSize(std::string_view bytes) {
  const Image header = TRY(readJpeg(bytes, false, nullptr, {}));
  return Size{header.width, header.height};
}

Result<Image> decodeJpeg(std::string_view bytes, const Context& ctx, Size at_least) {
  return readJpeg(bytes, true, &ctx, at_least);
}

int jpegScans(std::string_view bytes, int stop_after) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  int scans = 0;
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    if (at(i) != 0xff || at(i + 1) == 0xff) {  // stray bytes, fill bytes
      ++i;
      continue;
    }
    const uint8_t marker = at(i + 1);
    if (marker == 0xd9) break;  // EOI
    if (standalone(marker) || marker == 0x00 || i + 3 >= bytes.size()) {
      i += 2;
      continue;
    }
    i += 2 + ((size_t{at(i + 2)} << 8) | at(i + 3));
    if (marker != 0xda) continue;
    if (++scans > stop_after) break;
    // The entropy-coded data runs to the next marker that is neither a stuffed 0xff nor a restart.
    while (i + 1 < bytes.size() &&
           !(at(i) == 0xff && at(i + 1) != 0x00 && (at(i + 1) < 0xd0 || at(i + 1) > 0xd7)))
      ++i;
  }
  return scans;
}

Result<std::string> encodeJpeg(const Image& img, int quality) {
  jpeg_compress_struct cinfo{};
  JpegError err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  install(err, reinterpret_cast<jpeg_common_struct*>(&cinfo));
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return failf("{}", err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.at(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

}  // namespace tessarune::imaging
