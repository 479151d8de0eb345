/*
 * Scans JSON text by byte offset and edits it by splicing, without building a tree for the edits.
 * The scanners find where values, members and list elements begin and end but check no syntax, so
 * they rely on well-formed input. A dotted path is split into segments and followed from the root,
 * either to one value for setting and removing, or to several when "*" is allowed. The parse that
 * keeps raw text swaps the values found for null, parses the rest, then puts the original text
 * back at the same paths.
 */
#include "base/rawjson.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace tessarune::rawjson {
namespace {

// Returns the position just past the closing quote, or the end of s if there is none. For "a\"b"
// starting at 0 the six bytes give 6.
size_t string_end(std::string_view s, size_t i) {  // s[i] is the opening quote
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Half-open offset pairs, one for each element: "[1, 22]" gives (1,2) and (4,6). Anything but a
// list gives none.
std::vector<std::pair<size_t, size_t>> elements(std::string_view doc, size_t i) {
  std::vector<std::pair<size_t, size_t>> out;
  if (i >= doc.size() || doc[i] != '[') return out;
  i = skip_space(doc, i + 1);
  while (i < doc.size() && doc[i] != ']') {
    const size_t end = value_end(doc, i);
    out.emplace_back(i, end);
    i = skip_space(doc, end);
    if (i < doc.size() && doc[i] == ',') i = skip_space(doc, i + 1);
  }
  return out;
}

std::optional<size_t> index_of(std::string_view seg) {
  size_t n = 0;
  if (seg.empty() || seg.front() == '-') return std::nullopt;
  const auto r = std::from_chars(seg.data(), seg.data() + seg.size(), n);
  // The whole segment has to be digits that fit size_t: "2x" stops early and is no index, while
  // "02" reads as 2.
  if (r.ec != std::errc() || r.ptr != seg.data() + seg.size()) return std::nullopt;
  return n;
}

// The result points into ms, so callers keep the vector alive in a local while they use it.
const Member* find_member(const std::vector<Member>& ms, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& m : ms) {
    if (m.key == key) found = &m;  // a repeated key: the last one counts, as decoders read it
  }
  return found;
}

// The value at path[0..n), or none when a level is missing; an error when a level cannot hold one.
struct Walk {
  size_t at = 0;       // start of the deepest value reached
  size_t reached = 0;  // path segments resolved
};

// A missing key is no error: the walk stops there, with at on the object that lacks path[reached].
// In {"a":{}} the path a.b.c returns at 5 and reached 1, which is what set_string needs to add the
// rest.
Result<Walk> walk(std::string_view doc, const std::vector<std::string>& path, size_t n) {
  Walk w{skip_space(doc, 0), 0};
  for (; w.reached < n; ++w.reached) {
    const std::string& seg = path[w.reached];
    if (doc[w.at] == '{') {
      const auto ms = members(doc, w.at);
      const Member* m = find_member(ms, seg);
      if (m == nullptr) return w;
      w.at = m->value_begin;
    } else if (doc[w.at] == '[') {
      const auto els = elements(doc, w.at);
      const auto i = index_of(seg);
      // Unlike a missing key, a missing element is an error, so a list is never extended.
      if (!i || *i >= els.size()) return failf("rawjson: no element {} in the list", seg);
      w.at = els[*i].first;
    } else {
      return failf("rawjson: cannot descend into a value at {}", text::quote(seg));
    }
  }
  return w;
}

std::string json_text(std::string_view s) {
  return json::encode(json::Json(std::string(s)));
}

// A path's segments as keys are written: invalid bytes become U+FFFD, as json_text writes them, so
// a key set once is found again.
std::vector<std::string> segments(std::string_view path) {
  // A dot always separates, and an empty path yields one empty segment, which names the key "".
  std::vector<std::string> segs = text::split(path, ".");
  for (auto& seg : segs) seg = text::to_valid_utf8(seg);
  return segs;
}

// A value found at a path: where its text lies, and the concrete segments that lead to it.
struct Found {
  size_t begin, end;
  std::vector<std::string> at;
};

// Works level by level: level holds the values matching the segments so far, and each segment
// replaces them with their matching children. Dead ends drop out without an error. On {"a":[1,2]}
// the path a.* gives two values, with at {"a","0"} and {"a","1"}.
std::vector<Found> find_all(std::string_view doc, std::string_view path) {
  std::vector<Found> level = {{skip_space(doc, 0), 0, {}}};
  for (const std::string& seg : segments(path)) {
    std::vector<Found> next;
    for (const Found& f : level) {
      if (doc[f.begin] == '{') {
        const auto ms = members(doc, f.begin);
        if (const Member* m = find_member(ms, seg)) {
          next.push_back({m->value_begin, 0, f.at});
          next.back().at.push_back(seg);
        }
      } else if (doc[f.begin] == '[') {
        const auto els = elements(doc, f.begin);
        for (size_t i = 0; i < els.size(); ++i) {
          // A segment that is no index compares unequal to every i and matches nothing. In an
          // object "*" is a plain key.
          if (seg != "*" && index_of(seg) != i) continue;
          next.push_back({els[i].first, 0, f.at});
          next.back().at.push_back(std::to_string(i));
        }
      }
    }
    level = std::move(next);
  }
  // The ends stayed 0 until now, as only the values of the last level need them.
  for (Found& f : level) f.end = value_end(doc, f.begin);
  return level;
}

// Takes the same step in the parsed tree that find_all took in the text, so a Found's at leads to
// the matching node.
json::Ordered* child(json::Ordered& v, const std::string& seg) {
  if (v.is_object()) {
    const auto it = v.find(seg);
    return it == v.end() ? nullptr : &*it;
  }
  if (v.is_array()) {
    const auto i = index_of(seg);
    return i && *i < v.size() ? &v[*i] : nullptr;
  }
  return nullptr;
}

}  // namespace

size_t skip_space(std::string_view doc, size_t i) {
  while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
  return i;
}

size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return string_end(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::string_view(",}] \t\n\r").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  // One counter serves both bracket kinds, which is enough because well-formed text nests them
  // properly.
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '"') {
      // Brackets inside strings must not count. The minus one makes up for the loop's own
      // increment.
      i = string_end(s, i) - 1;
    } else if (s[i] == '{' || s[i] == '[') {
      ++depth;
    } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

std::vector<Member> members(std::string_view doc, size_t i) {
  std::vector<Member> out;
  if (i >= doc.size() || doc[i] != '{') return out;
  i = skip_space(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    Member m;
    m.begin = i;
    const size_t kend = string_end(doc, i);
    auto key = json::parse(doc.substr(i, kend - i));
    m.key = key && key->is_string() ? key->get<std::string>() : std::string();
    i = skip_space(doc, kend);
    m.value_begin = skip_space(doc, i + 1);  // past the colon
    m.value_end = value_end(doc, m.value_begin);
    out.push_back(std::move(m));
    // m has been moved from, so its end is read from the stored element.
    i = skip_space(doc, out.back().value_end);
    if (i < doc.size() && doc[i] == ',') i = skip_space(doc, i + 1);
  }
  return out;
}

Result<std::string> set_string(std::string_view doc, std::string_view path, std::string_view value) {
  const std::vector<std::string> segs = segments(path);
  const Walk w = TRY(walk(doc, segs, segs.size()));
  std::string out(doc);
  if (w.reached == segs.size()) {
    // Whatever stood here, of any type, gives way to a string.
    out.replace(w.at, value_end(doc, w.at) - w.at, json_text(value));
    return out;
  }
  if (doc[w.at] != '{') return failf("rawjson: cannot set {} inside a list", text::quote(segs[w.reached]));
  // The missing levels become nested objects around the value.
  std::string inserted = json_text(value);
  // Wraps from the innermost key outwards. For a.b.c with only a present, reached is 1: this loop
  // makes {"c":"v"}, and the line after it puts "b": in front.
  for (size_t i = segs.size(); i-- > w.reached + 1;)
    inserted = "{" + json_text(segs[i]) + ":" + inserted + "}";
  inserted = json_text(segs[w.reached]) + ":" + inserted;
  // The position of the closing brace, so the new member comes last in its object.
  const size_t close = value_end(doc, w.at) - 1;
  if (!members(doc, w.at).empty()) inserted = "," + inserted;
  out.insert(close, inserted);
  return out;
}

Result<std::string> remove(std::string_view doc, std::string_view path) {
  const std::vector<std::string> segs = segments(path);
  if (segs.empty()) return std::string(doc);
  const Walk parent = TRY(walk(doc, segs, segs.size() - 1));
  // Only object members are removed; a path that ends in a list element leaves the text alone.
  if (parent.reached + 1 != segs.size() || doc[parent.at] != '{') return std::string(doc);
  const auto ms = members(doc, parent.at);
  const Member* m = find_member(ms, segs.back());
  if (m == nullptr) return std::string(doc);
  size_t begin = m->begin, end = skip_space(doc, m->value_end);
  if (end < doc.size() && doc[end] == ',') {
    // Takes the comma and the space after it: removing a from {"a":1, "b":2} leaves {"b":2}.
    // Removing b goes through the branch below and leaves {"a":1}.
    end = skip_space(doc, end + 1);
  } else if (&ms.front() != m) {
    // The last member: take the comma before it instead.
    begin = (m - 1)->value_end;
  }
  std::string out(doc);
  out.erase(begin, end - begin);
  return out;
}

Result<json::Ordered> parse_keeping_raw(std::string_view doc, std::span<const std::string_view> paths) {
  if (!json::valid(doc)) return json::parse_ordered(doc);  // its error names what is wrong
  std::vector<Found> found;
  for (const std::string_view path : paths) {
    for (Found& f : find_all(doc, path)) found.push_back(std::move(f));
  }
  // Each kept value reads as null first, so the parser never decodes it; latest first, so the
  // positions of the earlier ones still hold.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.begin > b.begin; });
  std::string placeheld(doc);
  // The start of the leftmost value replaced so far. A value found through two paths ends beyond
  // it the second time, so it is replaced once.
  size_t floor = doc.size();
  for (const Found& f : found) {
    if (f.end > floor) continue;  // inside a value kept already
    placeheld.replace(f.begin, f.end - f.begin, "null");
    floor = f.begin;
  }
  json::Ordered v = TRY(json::parse_ordered(placeheld));
  for (const Found& f : found) {
    json::Ordered* node = &v;
    for (size_t i = 0; node != nullptr && i < f.at.size(); ++i) node = child(*node, f.at[i]);
    // The offsets belong to doc, not to placeheld, so the text is cut from doc. A container passed
    // over above is not null here and keeps its parsed form.
    if (node != nullptr && node->is_null()) *node = json::raw(doc.substr(f.begin, f.end - f.begin));
  }
  return v;
}

}  // namespace tessarune::rawjson
