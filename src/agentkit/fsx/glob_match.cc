/*
 * Matches a slash-separated path against a glob with stars, "?", classes, braces and backslash
 * escapes. glob_match has glob_valid check the whole pattern before it runs match, which uses the
 * ends found by class_end and brace_end without testing them for npos. match walks pattern and
 * path side by side and calls itself on the tails at a star or a brace. No state is kept between
 * calls.
 */
#include "agentkit/fsx/glob_match.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace tessarune::fsx {
namespace {

constexpr size_t npos = std::string_view::npos;

// The index just past the class that opens at p[i], or npos when it never closes or is empty.
size_t class_end(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
  const size_t body = j;
  for (; j < p.size(); ++j) {
    if (p[j] == '\\') {
      if (++j >= p.size()) return npos;
    } else if (p[j] == ']') {
      // A "]" straight after the opening or the negation sign makes the class empty, so "[]a]" is
      // refused rather than read as a class holding "]".
      return j == body ? npos : j + 1;
    }
  }
  return npos;
}

// The index of the "}" that closes the brace at p[i], or npos.
size_t brace_end(std::string_view p, size_t i) {
  int depth = 0;
  for (size_t j = i; j < p.size(); ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[') {
      // A class is skipped whole so that a "}" inside it does not count: the brace in "{[}],a}"
      // closes at the last character.
      const size_t end = class_end(p, j);
      if (end == npos) return npos;
      j = end - 1;
    } else if (p[j] == '{') {
      ++depth;
    } else if (p[j] == '}' && --depth == 0) {
      return j;
    }
  }
  return npos;
}

// One escaped or plain character of a class body at p[*i], advancing *i.
char32_t class_char(std::string_view p, size_t* i) {
  if (p[*i] == '\\') ++*i;
  const auto d = text::decode_rune(p, *i);
  *i += static_cast<size_t>(d.size);
  return d.rune;
}

bool class_matches(std::string_view p, size_t open, size_t end, char32_t r) {
  size_t i = open + 1;
  const bool negated = p[i] == '^' || p[i] == '!';
  if (negated) ++i;
  bool hit = false;
  while (i < end - 1) {
    const char32_t lo = class_char(p, &i);
    char32_t hi = lo;
    // A "-" makes a range only when a character follows it in the body, so "[a-]" holds "a" and
    // "-".
    if (i + 1 < end - 1 && p[i] == '-') {
      ++i;
      hi = class_char(p, &i);
    }
    if (lo <= r && r <= hi) hit = true;
  }
  return hit != negated;
}

// The alternatives of the brace body p[open+1, close), split at commas outside nested braces.
std::vector<std::string_view> alternatives(std::string_view p, size_t open, size_t close) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = open + 1;
  for (size_t j = open + 1; j < close; ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[') {
      // Cannot be npos here: brace_end has already crossed the same class to find close.
      j = class_end(p, j) - 1;
    } else if (p[j] == '{') {
      ++depth;
    } else if (p[j] == '}') {
      --depth;
    } else if (p[j] == ',' && depth == 0) {
      out.push_back(p.substr(start, j - start));
      start = j + 1;
    }
  }
  out.push_back(p.substr(start, close - start));
  return out;
}

size_t rune_len(std::string_view s, size_t i) {
  return static_cast<size_t>(text::decode_rune(s, i).size);
}

// elem_start: whether p[0] begins a path element (so "**" there may span elements).
bool match(std::string_view p, std::string_view s, bool elem_start) {
  size_t pi = 0, si = 0;
  while (pi < p.size()) {
    const char c = p[pi];
    const bool at_elem = pi == 0 ? elem_start : p[pi - 1] == '/';
    if (c == '*') {
      // "**" spans elements only when it fills a whole one; in "a**" the stars fall through and
      // act as a single "*".
      if (at_elem && pi + 1 < p.size() && p[pi + 1] == '*' && (pi + 2 == p.size() || p[pi + 2] == '/')) {
        if (pi + 2 == p.size()) return true;
        const std::string_view rest = p.substr(pi + 3);
        for (size_t k = si;;) {
          if (match(rest, s.substr(k), true)) return true;
          const size_t slash = s.find('/', k);
          if (slash == npos) return false;
          k = slash + 1;
        }
      }
      while (pi < p.size() && p[pi] == '*') ++pi;
      const std::string_view rest = p.substr(pi);
      // The star takes zero or more whole characters but no slash. The empty tail is tried before
      // giving up, so "a*" matches "a".
      for (size_t k = si;; k += rune_len(s, k)) {
        if (match(rest, s.substr(k), false)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (c == '{') {
      const size_t close = brace_end(p, pi);
      const std::string_view after = p.substr(close + 1);
      // Each alternative is joined to the text after the brace and matched anew: "{b,c}d" against
      // "cd" tries "bd", then "cd". at_elem goes along so that the "**" in "{**,x}/y" still counts
      // as a whole element.
      for (std::string_view alt : alternatives(p, pi, close)) {
        std::string candidate(alt);
        candidate.append(after);
        if (match(candidate, s.substr(si), at_elem)) return true;
      }
      return false;
    }
    // "dir/**" also names dir itself.
    if (c == '/' && si == s.size() && p.substr(pi) == "/**") return true;
    if (si >= s.size()) return false;
    if (c == '?' || c == '[') {
      if (s[si] == '/') return false;
      const auto d = text::decode_rune(s, si);
      if (c == '[') {
        const size_t end = class_end(p, pi);
        if (!class_matches(p, pi, end, d.rune)) return false;
        pi = end;
      } else {
        ++pi;
      }
      si += static_cast<size_t>(d.size);
      continue;
    }
    // The escaped character is compared literally below; there is one, since glob_valid refuses a
    // trailing backslash.
    if (c == '\\') ++pi;
    if (p[pi] != s[si]) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

}  // namespace

// Steps into a brace instead of past it, so classes and braces nested inside are checked too. A
// "}" without an opening brace is valid and matches itself.
bool glob_valid(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      const size_t end = class_end(p, i);
      if (end == npos) return false;
      i = end - 1;
    } else if (p[i] == '{') {
      if (brace_end(p, i) == npos) return false;
    }
  }
  return true;
}

bool glob_match(std::string_view pattern, std::string_view path) {
  return glob_valid(pattern) && match(pattern, path, true);
}

}  // namespace tessarune::fsx
