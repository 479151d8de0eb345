// The EXIF orientation of a JPEG, over libexif.
#include <libexif/exif-data.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "imaging/imaging.h"

namespace tessarune::imaging {
namespace {

// The first value of an integer entry; none for other formats or an empty entry.
std::optional<int64_t> first_integer(const ExifEntry& e, ExifByteOrder order) {
  if (e.components == 0 || e.data == nullptr) return std::nullopt;
  const size_t size = exif_format_get_size(e.format);
  if (size == 0 || e.size < size) return std::nullopt;
  switch (e.format) {
    case EXIF_FORMAT_BYTE:
      return e.data[0];
    case EXIF_FORMAT_SBYTE:
      return static_cast<int8_t>(e.data[0]);
    case EXIF_FORMAT_SHORT:
      return exif_get_short(e.data, order);
    case EXIF_FORMAT_SSHORT:
      return exif_get_sshort(e.data, order);
    case EXIF_FORMAT_LONG:
      return exif_get_long(e.data, order);
    case EXIF_FORMAT_SLONG:
      return exif_get_slong(e.data, order);
    default:
      return std::nullopt;
  }
}

}  // namespace

int jpegOrientation(std::string_view jpeg) {
  ExifData* data = exif_data_new();
  if (data == nullptr) return 1;
  // Read what is there; the library would otherwise add the entries the standard requires.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned int>(std::min<size_t>(jpeg.size(), UINT32_MAX)));
  const ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry == nullptr) entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_ORIENTATION);
  std::optional<int64_t> value;
  if (entry != nullptr) value = first_integer(*entry, exif_data_get_byte_order(data));
  exif_data_unref(data);
  if (!value || *value < 1 || *value > 8) return 1;
  return static_cast<int>(*value);
}

}  // namespace tessarune::imaging
