// decode_message: stored transcripts are read again on every view, so the lines encode_message
// writes take a direct road into the record; any other text (another key, a null, multi-part
// content, log probabilities, deep nesting, a number the road does not read exactly) takes the
// general one, json::parse and message_from_json, which gives the same record for every text the
// direct road reads.
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "framework/message.h"

namespace tessarune::framework {
namespace {

using json::Json;

// Nesting the direct road reads inside extra; deeper values take the general road.
constexpr int kDirectDepth = 64;

// The bytes a string holds as they are: ASCII but the quote, the backslash and control characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

class Line {
 public:
  explicit Line(std::string_view s) : s_(s) {}

  // Every read sets this once the text is not what the road reads; the caller then gives up.
  bool ok() const { return ok_; }
  bool done() {
    ws();
    return ok_ && pos_ == s_.size();
  }

  // The members of an object: fn(key) reads each value.
  template <class F>
  void object(F&& fn) {
    if (!eat('{')) return off();
    if (eat('}')) return;
    do {
      std::string key;
      if (!string(key) || !eat(':')) return off();
      fn(key);
      if (!ok_) return;
    } while (eat(','));
    if (!eat('}')) off();
  }
  // The items of an array: fn() reads each.
  template <class F>
  void array(F&& fn) {
    if (!eat('[')) return off();
    if (eat(']')) return;
    do {
      fn();
      if (!ok_) return;
    } while (eat(','));
    if (!eat(']')) off();
  }

  void text(std::string& out) {
    if (!string(out)) off();
  }
  template <class I>
  void integer(I& out) {
    int64_t n = 0;
    if (!whole(n) || n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return off();
    out = static_cast<I>(n);
  }
  // An object, as json::parse makes it.
  void object_value(Json& out) {
    ws();
    if (!peek('{')) return off();
    out = value(0);
  }

  void off() { ok_ = false; }

 private:
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    ws();
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Past the bytes a string holds as they are, eight at a time while none of them is special.
  void skipPlain() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const auto zero_byte = [&](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (pos_ + 8 <= s_.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s_.data() + pos_, 8);
      // Any byte not ASCII, a quote, a backslash or below 0x20 (a test that may err only on the
      // safe side) ends the fast steps.
      if (((w & kHighs) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
           ((w - kOnes * 0x20) & ~w & kHighs)) != 0) {
        break;
      }
      pos_ += 8;
    }
    while (pos_ < s_.size() && kPlain[static_cast<unsigned char>(s_[pos_])]) ++pos_;
  }

  // A string after the blanks, escapes read; false for anything the general reader would refuse.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    size_t run = pos_;
    while (pos_ < s_.size()) {
      skipPlain();
      if (pos_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const text::Decoded d = text::decode_rune(s_, pos_);
        if (!d.valid) return false;
        pos_ += static_cast<size_t>(d.size);
        continue;
      }
      out.append(s_.data() + run, pos_ - run);
      if (!escape(out)) return false;
      run = pos_;
    }
    return false;
  }
  // After a backslash.
  bool escape(std::string& out) {
    if (++pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t r = 0;
    if (!hex4(r) || (r >= 0xDC00 && r <= 0xDFFF)) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      char32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_rune(out, r);
    return true;
  }
  bool hex4(char32_t& r) {
    if (pos_ + 4 > s_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      int v = 0;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      r = r * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

  // The extent of a number by the JSON grammar; whole when it has no fraction and no exponent.
  bool number_text(std::string_view& text, bool& whole_number) {
    ws();
    const size_t start = pos_;
    if (peek('-')) ++pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    whole_number = true;
    if (peek('.')) {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      whole_number = false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      whole_number = false;
    }
    text = s_.substr(start, pos_ - start);
    return true;
  }
  bool whole(int64_t& n) {
    std::string_view t;
    bool is_whole = false;
    if (!number_text(t, is_whole) || !is_whole) return false;
    const auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), n);
    return err == std::errc() && end == t.data() + t.size();
  }
  // A number as the general reader keeps it: unsigned without a sign, signed with one, else a
  // double; a value the conversions cannot hold exactly is left to it.
  Json number() {
    std::string_view t;
    bool is_whole = false;
    if (!number_text(t, is_whole)) return off(), Json();
    const char* end = t.data() + t.size();
    if (is_whole && t.front() != '-') {
      uint64_t u = 0;
      if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) return Json(u);
    } else if (is_whole) {
      int64_t i = 0;
      if (auto r = std::from_chars(t.data(), end, i); r.ec == std::errc() && r.ptr == end) return Json(i);
    } else {
      double d = 0;
      if (auto r = std::from_chars(t.data(), end, d); r.ec == std::errc() && r.ptr == end) return Json(d);
    }
    return off(), Json();
  }

  Json value(int depth) {
    ws();
    if (pos_ >= s_.size() || depth > kDirectDepth) return off(), Json();
    switch (s_[pos_]) {
      case '{': {
        Json o = Json::object();
        object([&](const std::string& key) { o[key] = value(depth + 1); });
        return o;
      }
      case '[': {
        Json a = Json::array();
        array([&] { a.push_back(value(depth + 1)); });
        return a;
      }
      case '"': {
        std::string text;
        if (!string(text)) return off(), Json();
        return Json(std::move(text));
      }
      case 't':
        if (word("true")) return Json(true);
        break;
      case 'f':
        if (word("false")) return Json(false);
        break;
      case 'n':
        if (word("null")) return Json();
        break;
      default:
        return number();
    }
    return off(), Json();
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void tool_call(Line& in, ToolCall& c) {
  in.object([&](const std::string& key) {
    if (key == "index") {
      int index = 0;
      in.integer(index);
      c.index = index;
    } else if (key == "id") {
      in.text(c.id);
    } else if (key == "type") {
      in.text(c.type);
    } else if (key == "function") {
      in.object([&](const std::string& k) {
        if (k == "name") {
          in.text(c.function.name);
        } else if (k == "arguments") {
          in.text(c.function.arguments);
        } else {
          in.off();
        }
      });
    } else if (key == "extra") {
      in.object_value(c.extra);
    } else {
      in.off();
    }
  });
}

void usage(Line& in, TokenUsage& u) {
  in.object([&](const std::string& key) {
    if (key == "prompt_tokens") {
      in.integer(u.prompt_tokens);
    } else if (key == "completion_tokens") {
      in.integer(u.completion_tokens);
    } else if (key == "total_tokens") {
      in.integer(u.total_tokens);
    } else if (key == "prompt_token_details") {
      PromptTokenDetails d;
      in.object([&](const std::string& k) {
        if (k == "cached_tokens") {
          in.integer(d.cached_tokens);
        } else if (k == "cache_write_tokens") {
          in.integer(d.cache_write_tokens);
        } else {
          in.off();
        }
      });
      u.prompt_token_details = d;
    } else if (key == "completion_token_details") {
      CompletionTokenDetails d;
      in.object([&](const std::string& k) {
        if (k == "reasoning_tokens") {
          in.integer(d.reasoning_tokens);
        } else {
          in.off();
        }
      });
      u.completion_token_details = d;
    } else {
      in.off();
    }
  });
}

void response_meta(Line& in, ResponseMeta& m) {
  in.object([&](const std::string& key) {
    if (key == "finish_reason") {
      in.text(m.finish_reason);
    } else if (key == "usage") {
      TokenUsage u;
      usage(in, u);
      m.usage = u;
    } else {
      in.off();
    }
  });
}

// The record of a line encode_message wrote, or none for anything else.
std::optional<Message> direct(std::string_view text) {
  Line in(text);
  Message m;
  in.object([&](const std::string& key) {
    if (key == "role") {
      in.text(m.role);
    } else if (key == "content") {
      in.text(m.content);
    } else if (key == "name") {
      in.text(m.name);
    } else if (key == "tool_call_id") {
      in.text(m.tool_call_id);
    } else if (key == "tool_name") {
      in.text(m.tool_name);
    } else if (key == "reasoning_content") {
      in.text(m.reasoning_content);
    } else if (key == "tool_calls") {
      std::vector<ToolCall> calls;
      in.array([&] {
        calls.emplace_back();
        tool_call(in, calls.back());
      });
      m.tool_calls = std::move(calls);
    } else if (key == "response_meta") {
      ResponseMeta meta;
      response_meta(in, meta);
      m.response_meta = std::move(meta);
    } else if (key == "extra") {
      in.object_value(m.extra);
    } else {
      in.off();
    }
  });
  if (!in.done()) return std::nullopt;
  return m;
}

}  // namespace

Result<MessagePtr> decode_message(std::string_view text) {
  if (std::optional<Message> m = direct(text)) return std::make_shared<Message>(std::move(*m));
  const Json v = TRY(json::parse(text));
  return std::make_shared<Message>(TRY(message_from_json(v)));
}

}  // namespace tessarune::framework
