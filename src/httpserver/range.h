// The Range header of a request for a file answer. Internal to the package.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessarune::httpserver::detail {

struct RangeAnswer {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  uint64_t first = 0, last = 0;  // of a part, both included
};

// What to send of a file of size bytes for a Range header: a single byte range gives that part
// (or unsatisfiable when it starts past the end); no header, one that does not parse, another
// unit, or several ranges give the whole file.
RangeAnswer range_of(std::string_view header, uint64_t size);

}  // namespace tessarune::httpserver::detail
