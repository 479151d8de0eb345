/*
 * Turns a parsed node tree into typed values. The read overloads check a node's kind and then
 * convert the scalar text the parser kept, while members walks a mapping and hands accepted values
 * to a callback that decodes them in turn. They share key_, the dotted path that KeyScope
 * lengthens on the way down and cuts back on the way up. Problems and notes pile up in the decoder
 * until finish, which has to come last because it moves them out.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/text.h"
#include "yaml/yaml.h"

namespace tessarune::yaml {
namespace {

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::text:
      return "the text " + text::quote(n.text);
    case Kind::boolean:
      return "the bool " + n.text;
    case Kind::integer:
      return "the integer " + n.text;
    case Kind::floating:
      return "the number " + n.text;
    default:
      return std::string(kind_name(n.kind));
  }
}

// std::from_chars takes a leading minus but not a plus, so the plus has to go before a conversion.
std::string_view strip_plus(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return s;
}

// A float scalar as a double, the core schema's .inf and .nan forms included; none when the
// number is too large for a double.
std::optional<double> float_value(std::string_view s) {
  const bool negative = s.starts_with('-');
  const std::string_view body = strip_plus(negative ? s.substr(1) : s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The prefix settles it, since the parser gives the floating kind to no other scalar that begins
  // this way.
  if (body.starts_with(".n") || body.starts_with(".N")) return std::numeric_limits<double>::quiet_NaN();
  const std::string_view number = strip_plus(s);
  double v = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

bool bool_value(std::string_view s) {
  // The first letter is enough: the parser gives the boolean kind only to spellings of true and
  // false.
  return s.starts_with('t') || s.starts_with('T');
}

}  // namespace

Result<int64_t> as_int(const Node& n) {
  if (n.kind != Kind::integer) return failf("{} is not an integer", describe(n));
  std::string_view s = strip_plus(n.text);
  int base = 10;
  // "0x1F" is read as "1F" in base 16 and gives 31; "0o17" gives 15. Without a prefix the text is
  // decimal even with leading zeros, so "010" is 10.
  if (s.starts_with("0x") || s.starts_with("0o")) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The parser has already checked the digits of its integer nodes, so what fails for them is
  // size: 9223372036854775807 fits, one more does not.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return failf("{} is out of range for a 64-bit integer", n.text);
  }
  return v;
}

// Saves the length of the path before appending, for the destructor to restore. Index 1 under
// "models" gives "models[1]", and the key timeout below that "models[1].timeout".
Decoder::KeyScope::KeyScope(Decoder& d, std::string_view part, bool index) : d_(d), size_(d.key_.size()) {
  if (index) {
    d_.key_ += "[" + std::string(part) + "]";
  } else {
    if (!d_.key_.empty()) d_.key_ += '.';
    d_.key_ += part;
  }
}

Decoder::KeyScope::~KeyScope() {
  d_.key_.resize(size_);
}

void Decoder::problem(const Node& at, std::string_view text) {
  problems_.push_back(fmt::format("line {}: {}", at.line, text));
}

void Decoder::note(const Node& at, std::string text) {
  // key_ is copied now, because the enclosing KeyScope cuts it back once this value is done.
  notes_.push_back(Note{key_, at.line, std::move(text)});
}

void Decoder::wrong_kind(const Node& n, std::string_view expected) {
  const std::string prefix = key_.empty() ? "" : key_ + ": ";
  problem(n, fmt::format("{}expected {}, found {}", prefix, expected, describe(n)));
}

void Decoder::members(const Node& n, const std::vector<std::string_view>* known,
                      const std::function<void(size_t, const std::string&, const Node&)>& take,
                      bool skip_unknown) {
  if (n.kind != Kind::map) return wrong_kind(n, "a mapping");
  const std::string under = key_.empty() ? "" : " under " + key_;
  std::map<std::string, int> seen;
  for (const auto& [k, v] : n.members) {
    if (k.kind == Kind::list || k.kind == Kind::map) {
      problem(k, fmt::format("a key must be a text, not {}{}", kind_name(k.kind), under));
      continue;
    }
    // emplace keeps the first entry, so a third repeat still cites the first line, and only the
    // first value is decoded. This runs before the lookup in known, so a repeated key is refused
    // even where skip_unknown passes over unknown ones.
    const auto [first, fresh] = seen.emplace(k.text, k.line);
    if (!fresh) {
      problem(k, fmt::format("duplicate key {}{} (first given on line {})", text::quote(k.text), under,
                             first->second));
      continue;
    }
    size_t index = 0;
    if (known != nullptr) {
      while (index < known->size() && (*known)[index] != k.text) ++index;
      if (index == known->size()) {
        if (skip_unknown) continue;
        std::vector<std::string> names(known->begin(), known->end());
        problem(k, fmt::format("unknown key {}{} (known keys: {})", text::quote(k.text), under,
                               text::join(names, ", ")));
        continue;
      }
    }
    take(index, k.text, v);
  }
}

void Decoder::read(const Node& n, std::string& out) {
  if (n.kind == Kind::list || n.kind == Kind::map) return wrong_kind(n, "a text");
  // Other scalars are taken as written, so an unquoted 1.10 stays "1.10".
  out = n.text;
}

void Decoder::read(const Node& n, bool& out) {
  if (n.kind != Kind::boolean) return wrong_kind(n, "true or false");
  out = bool_value(n.text);
}

void Decoder::read(const Node& n, int64_t& out) {
  if (n.kind != Kind::integer) return wrong_kind(n, "an integer");
  auto v = as_int(n);
  if (!v) return problem(n, key_ + ": " + v.error().message());
  out = *v;
}

void Decoder::read(const Node& n, float& out) {
  if (n.kind == Kind::integer) {
    int64_t v = 0;
    read(n, v);
    out = static_cast<float>(v);
    return;
  }
  if (n.kind != Kind::floating) return wrong_kind(n, "a number");
  const auto v = float_value(n.text);
  // A finite double beyond the float range must not reach the cast, whose result would be
  // undefined: 1e39 fits a double but not a float. Infinities and NaN pass, as a float can hold
  // them.
  if (!v || (std::isfinite(*v) && std::abs(*v) > std::numeric_limits<float>::max())) {
    return problem(n, fmt::format("{}: {} is out of range for a 32-bit float", key_, n.text));
  }
  out = static_cast<float>(*v);
}

// Free-form values keep their YAML kinds; a null inside a list or map stays a JSON null.
void Decoder::read(const Node& n, nlohmann::json& out) {
  switch (n.kind) {
    case Kind::null:
      out = nullptr;
      return;
    case Kind::boolean:
      out = bool_value(n.text);
      return;
    case Kind::floating:
      if (const auto v = float_value(n.text)) {
        out = *v;
      } else {
        problem(n, fmt::format("{}: {} is out of range for a number", key_, n.text));
      }
      return;
    case Kind::text:
      out = n.text;
      return;
    case Kind::integer: {
      int64_t v = 0;
      read(n, v);
      out = v;
      return;
    }
    case Kind::list:
      out = nlohmann::json::array();
      for (size_t i = 0; i < n.items.size(); ++i) {
        KeyScope scope(*this, std::to_string(i), true);
        read(n.items[i], out.emplace_back());
      }
      return;
    case Kind::map:
      // Replaces whatever out held, unlike the std::map overload, which merges.
      out = nlohmann::json::object();
      members(n, nullptr, [&](size_t, const std::string& key, const Node& v) {
        KeyScope scope(*this, key, false);
        read(v, out[key]);
      });
      return;
  }
}

Result<std::vector<Note>> Decoder::finish() && {
  if (problems_.empty()) return std::move(notes_);
  // The message is joined first, because the return below moves problems_ into the payload.
  std::string text = "yaml: " + text::join(problems_, "; ");
  return fail(Error::typed(TypeError{std::move(problems_)}, std::move(text)));
}

}  // namespace tessarune::yaml
