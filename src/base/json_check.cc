// The checks that run before anything is decoded: the JSON grammar for texts kept as they stand,
// and the nesting of CBOR items, which the decoder would otherwise follow recursively.
#include <cstdint>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tessarune::json {
namespace {

// One pass over a JSON text, without recursion: open containers are kept on a stack of their own.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}

  bool check() {
    while (true) {
      const Step step = value();
      if (step == Step::bad) return false;
      if (step == Step::opened) continue;  // its first value comes next
      if (!after_value()) return false;
      if (open_.empty()) return i_ == s_.size();
    }
  }

 private:
  enum class Step { bad, done, opened };

  // A scalar or an empty container (done), or the opening of a container with its first key when it
  // is an object (opened).
  Step value() {
    space();
    if (i_ >= s_.size()) return Step::bad;
    const char c = s_[i_];
    if (c != '{' && c != '[') return scalar() ? Step::done : Step::bad;
    if (open_.size() >= kMaxDepth) return Step::bad;
    const char close = c == '{' ? '}' : ']';
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return Step::done;
    }
    open_.push_back(c);
    return c == '[' || key() ? Step::opened : Step::bad;
  }

  // Closes what ends here, up to the next comma (and key) or the end of the text.
  bool after_value() {
    while (true) {
      space();
      if (open_.empty()) return true;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == closing()) {
        ++i_;
        open_.pop_back();
        continue;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      return open_.back() == '[' || key();
    }
  }

  char closing() const { return open_.back() == '{' ? '}' : ']'; }

  bool key() {
    space();
    if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
    space();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool scalar() {
    switch (s_[i_]) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; none when they are not.
  std::optional<unsigned> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // A surrogate must come in a pair, as the decoder demands.
  bool unicode_escape() {
    const auto u = hex4();
    if (!u || (*u >= 0xDC00 && *u <= 0xDFFF)) return false;
    if (*u < 0xD800 || *u > 0xDBFF) return true;
    if (s_.substr(i_, 2) != "\\u") return false;
    i_ += 2;
    const auto low = hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  bool string() {
    for (++i_; i_ < s_.size();) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          if (!unicode_escape()) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      const text::Decoded d = text::decode_rune(s_, i_);
      if (!d.valid) return false;
      i_ += static_cast<size_t>(d.size);
    }
    return false;
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> open_;
};

// Whether the CBOR items in b nest at most kMaxDepth deep. The walk stops early, with true, at
// anything malformed: the decoder reports that better.
bool cbor_within_depth(std::string_view b) {
  struct Level {
    uint64_t left;  // items still to come; unused when indefinite
    bool indefinite;
  };
  std::vector<Level> open;
  size_t i = 0;
  while (i < b.size()) {
    while (!open.empty() && !open.back().indefinite && open.back().left == 0) open.pop_back();
    const auto head = static_cast<uint8_t>(b[i++]);
    if (head == 0xFF) {  // the end of an indefinite-length item
      if (open.empty() || !open.back().indefinite) return true;
      open.pop_back();
      continue;
    }
    if (open.empty() && i > 1) return true;  // bytes after the one item: the decoder refuses them
    if (!open.empty() && !open.back().indefinite) --open.back().left;
    const int major = head >> 5, info = head & 31;
    uint64_t arg = static_cast<uint64_t>(info);
    if (info >= 24 && info <= 27) {
      const size_t n = size_t{1} << (info - 24);
      if (b.size() - i < n) return true;
      arg = 0;
      for (size_t k = 0; k < n; ++k) arg = (arg << 8) | static_cast<uint8_t>(b[i++]);
    } else if (info >= 28 && info < 31) {
      return true;
    }
    const bool indefinite = info == 31;
    if (major == 2 || major == 3) {  // strings: skip the bytes, or read the chunks as items
      if (indefinite) {
        open.push_back({0, true});
      } else {
        if (b.size() - i < arg) return true;
        i += static_cast<size_t>(arg);
      }
    } else if (major == 4 || major == 5 || major == 6) {
      if (major == 5 && arg > (UINT64_MAX >> 1)) return true;
      const uint64_t items = major == 6 ? 1 : major == 5 ? arg * 2 : arg;
      open.push_back({items, indefinite && major != 6});
    }
    if (open.size() > kMaxDepth) return false;
  }
  return true;
}

}  // namespace

bool valid(std::string_view text) {
  return Grammar(text).check();
}

Result<Json> from_cbor(std::string_view bytes) {
  if (!cbor_within_depth(bytes)) return fail(too_deep("cbor"));
  try {
    Json v = Json::from_cbor(bytes, /*strict=*/true, /*allow_exceptions=*/false);
    if (v.is_discarded()) return failf("cbor: not one valid item");
    return v;
  } catch (const std::exception& e) {
    return failf("cbor: {}", e.what());
  }
}

}  // namespace tessarune::json
