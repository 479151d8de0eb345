// Edits of a JSON text that leave every byte outside the edited value as it was, and the scanning
// they rest on. The texts given must already parse as JSON.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessarune::rawjson {

struct Member {
  std::string key;  // decoded
  size_t begin;     // of the key's opening quote
  size_t value_begin, value_end;
};

// The position of the first byte that is not JSON white space, from i on.
size_t skip_space(std::string_view doc, size_t i);
// The end of the value that starts at i.
size_t value_end(std::string_view doc, size_t i);
// The members of the object that starts at i, in order; empty for anything else.
std::vector<Member> members(std::string_view doc, size_t i);

// Sets the text at a dotted path ("messages.2.reasoning"; decimal segments index lists). Missing
// object levels are created; a path through something other than an object or list fails.
Result<std::string> set_string(std::string_view doc, std::string_view path, std::string_view value);
// Deletes the member at a dotted path; a missing one leaves the text as it was.
Result<std::string> remove(std::string_view doc, std::string_view path);

// Parses doc as json::parse_ordered does, except that each value found at one of the dotted paths
// ("*" stands for every element of a list) becomes a json::raw() value of its exact text, so it
// reads back byte for byte; such a value need only be json::valid() (1e400 passes). Keys on the
// paths match exactly.
Result<json::Ordered> parse_keeping_raw(std::string_view doc, std::span<const std::string_view> paths);

}  // namespace tessarune::rawjson
