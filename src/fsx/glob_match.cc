#include "fsx/glob_match.h"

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

// Matches the one-character token at p[*pi] (not a star) against s[*si], advancing both.
bool match_one(std::string_view p, size_t* pi, std::string_view s, size_t* si) {
  const char c = p[*pi];
  if (c == '?' || c == '[') {
    const auto d = text::decode_rune(s, *si);
    if (c == '[') {
      const size_t end = class_end(p, *pi);
      if (!class_matches(p, *pi, end, d.rune)) return false;
      *pi = end;
    } else {
      ++*pi;
    }
    *si += static_cast<size_t>(d.size);
    return true;
  }
  if (c == '\\') ++*pi;
  if (p[*pi] != s[*si]) return false;
  ++*pi;
  ++*si;
  return true;
}

// Greedy matching that, on a mismatch, goes back only to the last star, which then takes one more
// step of s: at most np * ns token steps, however many stars p holds. Characters within an element
// and elements within a path both match so. star(pi) tells a star token; one(&pi, &si) matches any
// other token, advancing both; next(si) is where one step of s from si ends.
template <class Star, class One, class Next>
bool match_stars(size_t np, size_t ns, const Star& star, const One& one, const Next& next) {
  size_t pi = 0, si = 0;
  size_t star_pi = npos, star_si = 0;
  for (;;) {
    if (pi < np && star(pi)) {
      while (pi < np && star(pi)) ++pi;
      star_pi = pi;
      star_si = si;
      continue;
    }
    if (pi == np && si == ns) return true;
    if (pi < np && si < ns && one(&pi, &si)) continue;
    if (star_pi == npos || star_si >= ns) return false;
    star_si = next(star_si);
    pi = star_pi;
    si = star_si;
  }
}

// Whether the brace-free pattern p of one path element matches the element s.
bool match_element(std::string_view p, std::string_view s) {
  return match_stars(
      p.size(), s.size(), [&](size_t pi) { return p[pi] == '*'; },
      [&](size_t* pi, size_t* si) { return match_one(p, pi, s, si); },
      [&](size_t si) { return si + rune_len(s, si); });
}

// The same over elements: "**" takes any number of elements, every other element exactly one.
bool match_elements(const std::vector<std::string_view>& p, const std::vector<std::string_view>& s) {
  return match_stars(
      p.size(), s.size(), [&](size_t pi) { return p[pi] == "**"; },
      [&](size_t* pi, size_t* si) { return match_element(p[(*pi)++], s[(*si)++]); },
      [](size_t si) { return si + 1; });
}

// The elements of a brace-free pattern, split at each "/" outside a class; an escaped "/" splits
// too, since it can only ever stand for the separator.
std::vector<std::string_view> pattern_elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && p[i + 1] == '/') {
      out.push_back(p.substr(start, i - start));
      start = ++i + 1;
    } else if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      i = class_end(p, i) - 1;
    } else if (p[i] == '/') {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(p.substr(start));
  return out;
}

std::vector<std::string_view> path_elements(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    if (slash == npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Whether some expansion of the braces of the valid pattern p matches the path's elements. The
// expansions are made one at a time, depth first.
bool match_expansions(std::string_view p, const std::vector<std::string_view>& s) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      i = class_end(p, i) - 1;
    } else if (p[i] == '{') {
      const size_t close = brace_end(p, i);
      for (std::string_view alt : alternatives(p, i, close)) {
        std::string candidate(p.substr(0, i));
        candidate.append(alt);
        candidate.append(p.substr(close + 1));
        if (match_expansions(candidate, s)) return true;
      }
      return false;
    }
  }
  return match_elements(pattern_elements(p), s);
}

}  // namespace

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
  return glob_valid(pattern) && match_expansions(pattern, path_elements(path));
}

}  // namespace tessarune::fsx
