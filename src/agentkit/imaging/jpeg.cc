// JPEG over libjpeg-turbo. The library reports a fatal error by calling back, and the callback
// jumps back into the function that set the jump, so each of these functions keeps its C++
// objects alive across the library calls and cleans up in one place.
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

#include "agentkit/imaging/codec.h"

namespace tessarune::imaging {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a stream cut short, stray bytes) go nowhere: the decoder goes on as far as it can.
void on_message(j_common_ptr) {}

void install(JpegError& err, jpeg_common_struct* cinfo) {
  cinfo->err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  err.message[0] = '\0';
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

// The header, and with pixels the whole picture; without, the image holds the size alone.
Result<Image> readJpeg(std::string_view bytes, bool pixels) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  Image out;
  std::vector<uint8_t> cmyk_row;
  install(err, reinterpret_cast<jpeg_common_struct*>(&cinfo));
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return failf("{}", err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data_of(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  out.width = static_cast<int>(cinfo.image_width);
  out.height = static_cast<int>(cinfo.image_height);
  if (!pixels) {
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  // The library turns YCbCr and grey into RGBA itself, but not CMYK.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.pix.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (cmyk) cmyk_row.resize(static_cast<size_t>(out.width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* row = out.at(0, static_cast<int>(cinfo.output_scanline));
    JSAMPROW target = cmyk ? cmyk_row.data() : row;
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) cmyk_to_rgba(cmyk_row.data(), row, out.width, cinfo.saw_Adobe_marker);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace

Result<Size> jpegSize(std::string_view bytes) {
  const Image header = TRY(readJpeg(bytes, false));
  return Size{header.width, header.height};
}

Result<Image> decodeJpeg(std::string_view bytes) {
  return readJpeg(bytes, true);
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
