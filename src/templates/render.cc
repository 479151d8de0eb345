// Placeholders: "{{", a key of [a-z_]+, optionally "|" and a default without "}", then "}}".
#include <optional>

#include "base/text.h"
#include "templates/templates.h"

namespace tessarune::templates {
namespace {

struct Placeholder {
  size_t begin = 0;
  size_t end = 0;  // one past the closing "}}"
  std::string_view key;
  std::string_view fallback;  // the inline default, possibly empty
};

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

// The placeholder that starts exactly at pos, if one does.
std::optional<Placeholder> match_at(std::string_view t, size_t pos) {
  if (t.substr(pos, 2) != "{{") return std::nullopt;
  size_t i = pos + 2;
  const size_t key_begin = i;
  while (i < t.size() && key_char(t[i])) ++i;
  if (i == key_begin) return std::nullopt;
  Placeholder p{pos, 0, t.substr(key_begin, i - key_begin), {}};
  if (i < t.size() && t[i] == '|') {
    const size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    p.fallback = t.substr(i + 1, close - i - 1);
    i = close;
  }
  if (t.substr(i, 2) != "}}") return std::nullopt;
  p.end = i + 2;
  return p;
}

// The leftmost placeholder at or after pos, as a regular-expression search would find it.
std::optional<Placeholder> next(std::string_view t, size_t pos) {
  for (size_t at = t.find("{{", pos); at != std::string_view::npos; at = t.find("{{", at + 1)) {
    if (auto p = match_at(t, at)) return p;
  }
  return std::nullopt;
}

// The keys a template may ask for, each with the transform of its value.
using Transform = std::string (*)(std::string_view);
std::string identity(std::string_view v) {
  return std::string(v);
}
const std::map<std::string_view, Transform> kKnownKeys = {
    {"model", identity},
    {"base_url", identity},
};

std::string lookup(const Values& m, std::string_view key) {
  const auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string Default(std::string_view text, std::string_view key) {
  for (auto p = next(text, 0); p; p = next(text, p->end)) {
    if (p->key == key && !p->fallback.empty()) return std::string(p->fallback);
  }
  return {};
}

Result<std::string> Render(std::string_view text, const Values& values, const Values& defaults) {
  std::string out;
  std::optional<std::string_view> missing;
  size_t copied = 0;
  for (auto p = next(text, 0); p; p = next(text, p->end)) {
    out.append(text.substr(copied, p->begin - copied));
    copied = p->end;
    std::string value = lookup(values, p->key);
    if (value.empty()) value = std::string(p->fallback);
    if (value.empty()) value = lookup(defaults, p->key);
    const auto known = kKnownKeys.find(p->key);
    if (!value.empty() && known != kKnownKeys.end()) {
      out.append(known->second(value));
      continue;
    }
    out.append(text.substr(p->begin, p->end - p->begin));
    if (!missing) missing = p->key;
  }
  if (missing) return failf("templates: the template needs a value for {}", text::quote(*missing));
  out.append(text.substr(copied));
  return out;
}

}  // namespace tessarune::templates
