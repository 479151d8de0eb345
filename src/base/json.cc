/*
 * Reads and writes JSON on top of nlohmann::json, with shared templates serving both the sorted
 * and the ordered value type. Reading first scans the text for its nesting depth and only then
 * builds a value, and reports failures as errors. Writing lets walk drive a Writer, which appends
 * punctuation, keys and scalars to one string without recursion. Text wrapped by raw travels
 * inside a value as binary with a private subtype, which the writer recognizes and copies out
 * unchanged.
 */
#include "base/json.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace tessarune::json {
namespace {

// Marks the binary values that raw() makes.
constexpr std::uint64_t kRawSubtype = 0x72617731;  // "raw1"

// Whether the brackets outside strings nest at most kMaxDepth deep. The text need not be valid:
// the parser that runs next reports what else is wrong with it.
bool nests_within_limit(std::string_view s) {
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Brackets inside a string do not count. A backslash skips the byte after it, so an escaped
      // quote does not end the string.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      // Depth 10000 still passes; the bracket that would make it 10001 is refused.
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with depth above 0: a stray closing bracket must not wrap the unsigned
      // counter around.
      --depth;
    }
  }
  return true;
}

// The ASCII bytes written as they are, without and with the HTML escapes.
constexpr std::array<bool, 256> plain_bytes(bool escape_html) {
  // Control bytes and bytes from 0x80 up stay false, which sends them to the slower path in
  // append_string.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr std::array<bool, 256> kPlain = plain_bytes(false);
constexpr std::array<bool, 256> kPlainHTML = plain_bytes(true);

// Runs of bytes written as they are go out in one append.
void append_string(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes from run up to i are pending. Whoever writes a replacement must flush first and then
  // move run past the replaced bytes, or text would be lost or doubled.
  size_t run = 0;  // the first byte not yet written
  const auto flush = [&](size_t i) { out.append(s.data() + run, i - run); };
  const std::array<bool, 256>& plain = escape_html ? kPlainHTML : kPlain;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    const text::Decoded d = text::decode_rune(s, i);
    const bool separator = d.rune == 0x2028 || d.rune == 0x2029;
    // Valid characters beyond ASCII join the pending run and go out as UTF-8. The two separators
    // leave it only when HTML escaping is on.
    if (d.valid && !(escape_html && separator)) {
      i += d.size;
      continue;
    }
    flush(i);
    if (!d.valid) {
      // This appends the replacement character itself in UTF-8, whereas the separators below are
      // written as backslash escapes.
      out += "\ufffd";
    } else {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += d.size;
    run = i;
  }
  flush(s.size());
  out += '"';
}

template <class J>
void append_scalar(std::string& out, const J& v, const EncodeOptions& o) {
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64_t maximum print correctly.
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float: {
      const double f = v.template get<double>();
      // JSON has no notation for infinity or NaN, so they become null.
      out += std::isfinite(f) ? text::format_float(f) : "null";
      break;
    }
    case nlohmann::detail::value_t::string:
      append_string(out, v.template get_ref<const std::string&>(), o.escape_html);
      break;
    case nlohmann::detail::value_t::binary: {
      const auto& bytes = v.get_binary();
      // Only binary made by raw() is copied as JSON text; other binary has no JSON form and
      // becomes null.
      if (bytes.has_subtype() && bytes.subtype() == kRawSubtype) {
        out.append(bytes.begin(), bytes.end());
      } else {
        out += "null";
      }
      break;
    }
    default:  // null, discarded
      out += "null";
  }
}

// The visitor that encode hands to walk. It holds references to the output and the options, so it
// must not outlive the encode call. With indent 2, {"a":[]} puts "a": [] on its own line, two
// blanks in; compact output has no blanks or line breaks between tokens.
template <class J>
struct Writer {
  std::string& out;
  const EncodeOptions& o;

  void newline(size_t depth) {
    if (o.indent < 0) return;
    out += '\n';
    out.append(depth * static_cast<size_t>(o.indent), ' ');
  }
  void leaf(const J& v) { append_scalar(out, v, o); }
  void open(const J& v) { out += v.is_object() ? '{' : '['; }
  void item(const J&, size_t index, const std::string* key, size_t depth) {
    if (index > 0) out += ',';
    newline(depth);
    // Array items have no key, so the separator and line break are all they need before the value.
    if (key == nullptr) return;
    append_string(out, *key, o.escape_html);
    out += o.indent < 0 ? ":" : ": ";
  }
  void close(const J& v, size_t depth) {
    // An empty container gets no line break and stays {} or [] even when indented.
    if (!v.empty()) newline(depth);
    out += v.is_object() ? '}' : ']';
  }
};

template <class J>
Result<J> parse_as(std::string_view text) {
  // Must come before the parse, because a value nested too deep could exhaust the stack when it is
  // later copied or compared.
  if (!nests_within_limit(text)) return fail(too_deep());
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again with exceptions only to learn where it failed.
    try {
      // Malformed text is thus parsed twice, while valid text pays for one pass without
      // exceptions.
      const J again = J::parse(text.begin(), text.end());
      (void)again;
    } catch (const std::exception& e) {
      return failf("json: {}", e.what());
    }
    return failf("json: invalid text");
  }
  return v;
}

template <class J>
const J* find_key_in(const J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  if (auto it = v.find(std::string(key)); it != v.end()) return &*it;
  // Reached only without an exact match. If several keys differ just in case, the first in
  // iteration order wins: sorted order for Json, insertion order for Ordered.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (text::equal_fold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace

std::string encode(const Json& v, EncodeOptions opts) {
  std::string out;
  walk(v, Writer<Json>{out, opts});
  return out;
}

std::string encode(const Ordered& v, EncodeOptions opts) {
  std::string out;
  walk(v, Writer<Ordered>{out, opts});
  return out;
}

Result<Json> parse(std::string_view text) {
  return parse_as<Json>(text);
}
Result<Ordered> parse_ordered(std::string_view text) {
  return parse_as<Ordered>(text);
}

Error too_deep(std::string_view format) {
  return errorf("{}: nesting deeper than {} levels", format, kMaxDepth);
}

Ordered raw(std::string_view text) {
  // The bytes are stored without a check; the subtype is what later tells them from ordinary
  // binary.
  return Ordered::binary(Ordered::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

std::optional<std::string_view> raw_text(const Ordered& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawSubtype) return std::nullopt;
  // The view points into v's own storage, so it is valid only while v lives and is not changed.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const Json* find_key(const Json& v, std::string_view key) {
  return find_key_in(v, key);
}
const Ordered* find_key(const Ordered& v, std::string_view key) {
  return find_key_in(v, key);
}

std::string get_string(const Json& v, std::string_view key, std::string_view fallback) {
  const Json* m = find_key(v, key);
  // A member that is present but null or a number also gives the fallback; nothing is converted to
  // text.
  if (m == nullptr || !m->is_string()) return std::string(fallback);
  return m->get<std::string>();
}

}  // namespace tessarune::json
