// JSON helpers over nlohmann::json: parsing without exceptions, and one writer whose output
// matches what peers and stored files expect (shortest floats, "\u003c" escaping on request).
//
// Copies and comparisons recurse over a value, so every reader here refuses input nested deeper
// than kMaxDepth before a value is built. encode and walk never recurse: a value built in code may
// nest deeper than any reader accepts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessarune::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;  // where key order is declared

struct EncodeOptions {
  int indent = -1;           // -1: compact; n: pretty, n blanks per level
  bool escape_html = false;  // write < > & as \u003c \u003e \u0026 (and U+2028, U+2029 escaped)
};

// Compact or indented text. Strings with invalid UTF-8 get U+FFFD in place of each bad byte;
// floats take their shortest form ("0.2", "1e+21"); integers stay integers.
std::string encode(const Json& v, EncodeOptions opts = {});
std::string encode(const Ordered& v, EncodeOptions opts = {});

// Visits v depth first with a stack of its own, so any depth is safe: visit.leaf(value) for a value
// that is no array or object; for one that is, visit.open(it), then visit.item(it, index, key,
// depth) before each of its items (key: the member's name in an object, else nullptr; depth: that
// of the item, the root's items being at 1), and visit.close(it, depth) with its own depth.
template <class J, class Visitor>
void walk(const J& v, Visitor&& visit) {
  struct Frame {
    const J* value;
    typename J::const_iterator next;
    size_t index;
  };
  std::vector<Frame> stack;
  const auto enter = [&](const J& value) {
    if (!value.is_structured()) return visit.leaf(value);
    visit.open(value);
    stack.push_back({&value, value.cbegin(), 0});
  };
  enter(v);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      const J& done = *top.value;
      stack.pop_back();
      visit.close(done, stack.size());
      continue;
    }
    const auto it = top.next++;
    visit.item(*top.value, top.index++, top.value->is_object() ? &it.key() : nullptr, stack.size());
    enter(*it);  // may move the stack, and top with it
  }
}

// The deepest nesting of arrays and objects (and, in CBOR, tags) that a reader accepts.
inline constexpr size_t kMaxDepth = 10000;
// What a reader of `format` says when it refuses deeper input: "json: nesting deeper than 10000 levels".
Error too_deep(std::string_view format = "json");

// Parses one JSON text; the error names the position, or says the text nests too deep.
Result<Json> parse(std::string_view text);
Result<Ordered> parse_ordered(std::string_view text);

// Decodes one CBOR item (strict: the whole input, no tags), refusing nesting deeper than kMaxDepth.
Result<Json> from_cbor(std::string_view bytes);

// Whether text is exactly one JSON value (RFC 8259, valid UTF-8) nested at most kMaxDepth deep.
// Unlike parse, a number of any size passes (1e400, a 30-digit integer): the text is only checked.
bool valid(std::string_view text);

// A value that encode writes as the JSON text given, byte for byte: a text that must stay exactly as
// it was received. The text must be valid(); the value compares and copies as an opaque one.
Ordered raw(std::string_view text);
// The text of a raw() value; nullopt for any other value.
std::optional<std::string_view> raw_text(const Ordered& v);

// The member under key, matched exactly first and then ASCII case-insensitively; nullptr if none
// or when v is not an object.
const Json* find_key(const Json& v, std::string_view key);
const Ordered* find_key(const Ordered& v, std::string_view key);

// The text of a string member, or fallback when missing or not a string.
std::string get_string(const Json& v, std::string_view key, std::string_view fallback = "");

}  // namespace tessarune::json
