// A file compiled into the program: cmake/embed_table.cmake turns a folder into a table of these,
// sorted by path, followed by one empty entry that keeps the array non-empty.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessarune {

struct EmbeddedFile {
  const char* path;  // relative to the embedded folder: "agents/main.md"
  const unsigned char* data;
  size_t size;

  std::string_view content() const { return {reinterpret_cast<const char*>(data), size}; }
};

}  // namespace tessarune
