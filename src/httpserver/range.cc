/*
 * Works out which bytes of a file a Range header asks for.
 */
#include "httpserver/range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace tessarune::httpserver::detail {

namespace {

// Takes digits with blanks around them; a sign, other text, nothing at all or a value beyond 64
// bits gives none.
std::optional<uint64_t> number(std::string_view s) {
  s = text::trim_space(s);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

RangeAnswer range_of(std::string_view header, uint64_t size) {
  const RangeAnswer whole;
  header = text::trim_space(header);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || !text::equal_fold(text::trim_space(header.substr(0, eq)), "bytes"))
    return whole;
  const std::string_view spec = header.substr(eq + 1);
  if (spec.find(',') != std::string_view::npos) return whole;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = text::trim_space(spec.substr(0, dash));
  const std::string_view to = text::trim_space(spec.substr(dash + 1));
  const RangeAnswer unsatisfiable{RangeAnswer::Kind::unsatisfiable};
  if (from.empty()) {  // the last n bytes
    const auto n = number(to);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    // Of 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to 0 to 999.
    return {RangeAnswer::Kind::part, size - std::min(*n, size), size - 1};
  }
  const auto first = number(from);
  // An open end counts as the largest value and is cut to the file below: "bytes=900-" of 1000
  // bytes gives 900 to 999.
  const auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(to);
  if (!first || !last || *last < *first) return whole;
  // Also catches every start in an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return unsatisfiable;
  return {RangeAnswer::Kind::part, *first, std::min(*last, size - 1)};
}

}  // namespace tessarune::httpserver::detail
