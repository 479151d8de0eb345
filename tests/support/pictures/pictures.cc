/*
 * Builds two kinds of test picture as strings of file bytes. The PNG is put together chunk by
 * chunk through chunk and put32, so its header can claim a size its data does not have. The JPEG
 * starts from jpeg_of and passes through two libjpeg objects, one reading and one writing, which
 * hand over coefficients and not pixels.
 */
#include "support/pictures/pictures.h"

#include <stdio.h>  // jpeglib.h needs FILE first

#include <jpeglib.h>
#include <zlib.h>

#include <cstdlib>

namespace tessarune::imaging::testing {
namespace {

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts data alone, but the CRC covers type and data, hence the joined body. An empty
// IEND has length 0 and still gets a CRC over its four letters.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put32(out, static_cast<uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string png_declaring(uint32_t w, uint32_t h) {
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // The explicit 5 keeps the zero bytes; without it the string would end before the first of them.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  chunk(out, "IEND", "");
  return out;
}

std::string progressive_jpeg_of(const Image& img) {
  // The baseline file's coefficients written again as progressive scans, losslessly.
  const std::string baseline = jpeg_of(img);
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  jpeg_error_mgr in_err{}, out_err{};
  in.err = jpeg_std_error(&in_err);  // a test picture that fails to convert ends the test
  out.err = jpeg_std_error(&out_err);
  jpeg_create_decompress(&in);
  jpeg_create_compress(&out);
  jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(baseline.data()),
               static_cast<unsigned long>(baseline.size()));
  jpeg_read_header(&in, TRUE);
  // These arrays belong to in, so in has to live until out is finished.
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&out, &buf, &size);
  jpeg_copy_critical_parameters(&in, &out);
  // Comes after the parameters are copied, because the scan script depends on the number of
  // components and the colour space.
  jpeg_simple_progression(&out);
  jpeg_write_coefficients(&out, coefficients);
  jpeg_finish_compress(&out);
  jpeg_finish_decompress(&in);
  jpeg_destroy_compress(&out);
  jpeg_destroy_decompress(&in);
  std::string progressive(reinterpret_cast<const char*>(buf), size);
  // jpeg_mem_dest allocated buf with malloc, and destroying out does not free it.
  std::free(buf);
  return progressive;
}

}  // namespace tessarune::imaging::testing
