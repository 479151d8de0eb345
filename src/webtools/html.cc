/*
 * Scans HTML from left to right without building a tree. next_tag is the base: each call gives one
 * tag with its offsets in the page, and the caller goes on from that tag's end, which is how
 * closing_tag and text_of loop. attr and has_class work on the raw attribute text that a tag
 * carries, and values and text pass through decode_entities once they are cut out. Nothing is
 * remembered between calls. A tag's attrs is a view into the page, so the page must outlive the
 * tag.
 */
#include "webtools/html.h"

#include <cctype>
#include <vector>

#include "base/text.h"

namespace tessarune::webtools::html {
namespace {

// The cast matters: std::isalnum is undefined for a negative char, which bytes above 0x7F can be.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The ">" that ends the tag opened at from, outside quoted attribute values.
size_t tag_end(std::string_view page, size_t from) {
  // Holds the open quote character, so the ">" in title="x>y" is passed over and a quote of the
  // other kind inside the value changes nothing. A quote left open runs to the page's end and
  // gives npos.
  char quote = 0;
  for (size_t i = from; i < page.size(); ++i) {
    const char c = page[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Finds needle in any letter case by comparing at each position. A needle longer than what is left
// gives npos without a comparison.
size_t find_fold(std::string_view page, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= page.size(); ++i) {
    if (text::equal_fold(page.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The tags whose removal must leave a gap between the words on either side.
bool breaks_words(std::string_view name) {
  for (std::string_view b : {"br", "p", "div", "li", "td", "th", "tr", "h1", "h2", "h3", "h4", "table"}) {
    if (name == b) return true;
  }
  return false;
}

// Takes the name between "&" and ";". None tells decode_entities to keep the text as written; a
// well-formed number outside the valid range still decodes, to U+FFFD.
std::optional<std::string> entity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  char32_t cp = 0;
  for (const char c : digits) {
    const int v = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                  : hex && std::isxdigit(static_cast<unsigned char>(c)) != 0
                      ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                      : -1;
    if (v < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
    // Clamping after each digit keeps cp from wrapping round to a valid code point: 0x110000 times
    // 16 plus a digit still fits in 32 bits and is clamped again.
    if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range
  }
  // Zero and the surrogate range D800 to DFFF are replaced as well, since neither stands for a
  // character of text.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  text::append_rune(out, cp);
  return out;
}

}  // namespace

// None means that no complete tag is left: either no "<" starts one, or a comment, declaration or
// tag is never closed, which ends the scan there.
std::optional<Tag> next_tag(std::string_view page, size_t from) {
  size_t pos = from;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    if (page.substr(pos).starts_with("<!--")) {
      const size_t close = page.find("-->", pos + 4);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 3;
      continue;
    }
    if (pos + 1 < page.size() && (page[pos + 1] == '!' || page[pos + 1] == '?')) {
      const size_t close = page.find('>', pos);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
      continue;
    }
    Tag t;
    t.begin = pos;
    size_t i = pos + 1;
    if (i < page.size() && page[i] == '/') {
      t.closing = true;
      ++i;
    }
    const size_t name_at = i;
    while (i < page.size() && is_name_char(page[i])) ++i;
    if (i == name_at) {
      pos += 1;  // a "<" in text
      continue;
    }
    // Starts after the name, so attrs is exactly what lies between the name and the closing ">".
    const size_t gt = tag_end(page, i);
    if (gt == std::string_view::npos) return std::nullopt;
    t.name = text::to_lower(page.substr(name_at, i - name_at));
    t.attrs = page.substr(i, gt - i);
    t.end = gt + 1;
    if (!t.closing && (t.name == "script" || t.name == "style")) {
      // The element as a whole: its inside is neither text nor tags.
      const size_t close = find_fold(page, "</" + t.name, t.end);
      const size_t close_gt = close == std::string_view::npos ? close : page.find('>', close);
      // Without a closing tag the element takes the rest of the page, so script code is not read
      // as markup.
      t.end = close_gt == std::string_view::npos ? page.size() : close_gt + 1;
    }
    return t;
  }
  return std::nullopt;
}

// Starts at depth 1 for the element already open, so from must lie after its opening tag. With one
// nested element of the same name the depth goes 1, 2, 1, 0, and the tag that brings it to 0 is
// the answer.
size_t closing_tag(std::string_view page, size_t from, std::string_view name) {
  int depth = 1;
  for (auto t = next_tag(page, from); t; t = next_tag(page, t->end)) {
    if (t->name != name) continue;
    if (!t->closing) {
      // A tag that closes itself with "/" has no closing tag to bring the depth down again, so it
      // is not counted.
      if (!t->attrs.ends_with('/')) ++depth;
    } else if (--depth == 0) {
      return t->begin;
    }
  }
  return page.size();
}

// Walks the key and value pairs in order and returns the first key that matches in any case, so a
// repeated attribute keeps its first value. A key without "=" gives an empty string, not none.
std::optional<std::string> attr(std::string_view attrs, std::string_view name) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_blank(attrs[i]) || attrs[i] == '/')) ++i;
    const size_t key_at = i;
    while (i < attrs.size() && !is_blank(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    const std::string_view key = attrs.substr(key_at, i - key_at);
    while (i < attrs.size() && is_blank(attrs[i])) ++i;
    std::string_view value;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_blank(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        const size_t close = attrs.find(q, i);
        // A value whose quote is not closed runs to the end of the attribute text.
        const size_t stop = close == std::string_view::npos ? attrs.size() : close;
        value = attrs.substr(i, stop - i);
        i = stop + 1;
      } else {
        const size_t start = i;
        while (i < attrs.size() && !is_blank(attrs[i])) ++i;
        value = attrs.substr(start, i - start);
      }
    }
    if (!key.empty() && text::equal_fold(key, name)) return decode_entities(value);
    if (key.empty()) ++i;
  }
  return std::nullopt;
}

// Compares whole class names, case included: "result" is found in "result big" but not in
// "results".
bool has_class(std::string_view attrs, std::string_view cls) {
  const auto classes = attr(attrs, "class");
  if (!classes) return false;
  for (const std::string& c : text::split(text::collapse_space(*classes), " ")) {
    if (c == cls) return true;
  }
  return false;
}

// Makes one pass and does not look again at what it has decoded, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    // The ";" must come within 10 bytes of the "&", which leaves up to 9 for the name; a lone "&"
    // in a sentence is thus not paired with a distant ";".
    const size_t semi = s.find(';', amp);
    const auto decoded = semi != std::string_view::npos && semi - amp <= 10
                             ? entity(s.substr(amp + 1, semi - amp - 1))
                             : std::nullopt;
    if (decoded) {
      out += *decoded;
      i = semi + 1;
    } else {
      // Only the "&" is consumed, so a reference right behind it is still found: "&&amp;" gives
      // "&&".
      out += '&';
      i = amp + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string text_of(std::string_view fragment) {
  std::string raw;
  size_t pos = 0;
  for (auto t = next_tag(fragment, 0); t; t = next_tag(fragment, t->end)) {
    raw.append(fragment.substr(pos, t->begin - pos));
    // Two table cells "a" and "b" give "a b", while a bold "a" followed by "b" stays "ab". Surplus
    // blanks are collapsed at the end.
    if (breaks_words(t->name)) raw += ' ';
    pos = t->end;
  }
  if (pos < fragment.size()) raw.append(fragment.substr(pos));
  // Decoding comes after the tags are cut out, so "&lt;b&gt;" ends up as the text "<b>" and is not
  // taken for a tag.
  return text::collapse_space(decode_entities(raw));
}

}  // namespace tessarune::webtools::html
