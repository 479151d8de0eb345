/*
 * Picks the Content-Type for a file name from a fixed table of extensions.
 */
#include <array>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "httpserver/server.h"

namespace tessarune::httpserver {

// The extension is lower-cased before the lookup, so "Logo.PNG" is found as ".png". One that is
// not in the table gives the general binary type.
std::string content_type_of(std::string_view name) {
  // The array size must equal the number of rows: extra rows do not compile, while missing ones
  // leave pairs of empty strings at the end, and an empty extension would then match with an empty
  // type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  const std::string ext = text::to_lower(path::ext(name));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace tessarune::httpserver
