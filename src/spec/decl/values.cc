// Decoders of the value types the YAML reader cannot read by itself.

#include "base/text.h"
#include "spec/decl/decl.h"

namespace tessarune::decl {
namespace {

// A duration as the strict and the lenient decoder read it.
Result<Nanos> read_duration(const yaml::Node& n) {
  // An unquoted 60 arrives as an integer node and stops here, before any parsing.
  if (n.kind != yaml::Kind::text) {
    return failf("duration must be a string with a unit (e.g. 60s / 5m); bare numbers are not allowed");
  }
  const std::string_view trimmed = text::trim_space(n.text);
  // Blank text is a valid zero, not an error; the lenient decoder therefore marks it as Set.
  if (trimmed.empty()) return Nanos(0);
  auto d = text::parse_duration(trimmed);
  if (!d) return fail(wrapf(d.error(), "cannot parse duration {}", text::quote(n.text)));
  if (d->count() < 0) return failf("duration {} must not be negative", text::quote(n.text));
  return *d;
}

}  // namespace

void Threshold::decode_yaml(const yaml::Node& n, yaml::Decoder& d) {
  // Set before any check, so the key counts as present even when its value is refused.
  Declared = true;
  // Writes all three fields, so an earlier percentage or "off" cannot survive beside the new
  // count. 8000 gives Tokens 8000; 0 or a negative number gives Off.
  const auto set_count = [this](int64_t v) {
    Percent = 0;
    Tokens = v > 0 ? v : 0;
    Off = v <= 0;
  };
  if (n.kind == yaml::Kind::integer) {
    auto v = yaml::as_int(n);
    if (!v) return d.problem(n, "cannot parse summarize_at: " + v.error().message());
    return set_count(*v);
  }
  if (n.kind != yaml::Kind::text)
    return d.problem(n, "summarize_at must be a token count, a percentage, or \"off\"");

  const std::string t(text::trim_space(n.text));
  if (t.empty()) return d.problem(n, "summarize_at must not be empty");
  const std::string lower = text::to_lower(t);
  if (lower == "off" || lower == "none" || lower == "never") {
    *this = Threshold{.Off = true, .Declared = true};
    return;
  }
  if (t.ends_with('%')) {
    // The number is trimmed again once the sign is cut, so "80 %" reads as 80 just like "80%".
    const auto pct = text::parse_decimal(text::trim_space(std::string_view(t).substr(0, t.size() - 1)));
    if (!pct)
      return d.problem(n, fmt::format("cannot parse summarize_at {}: not a percentage", text::quote(t)));
    // "0%" is an error here, although a plain 0 switches compaction off.
    if (*pct < 1 || *pct > 100) {
      return d.problem(n, fmt::format("summarize_at {} must be between 1% and 100%", text::quote(t)));
    }
    *this = Threshold{.Percent = *pct, .Declared = true};
    return;
  }
  // A quoted count such as "8000" ends up the same as the bare integer.
  const auto count = text::parse_decimal(t);
  if (!count) {
    return d.problem(n,
                     fmt::format("cannot parse summarize_at {}: not a token count, a percentage, or \"off\"",
                                 text::quote(t)));
  }
  set_count(*count);
}

void Duration::decode_yaml(const yaml::Node& n, yaml::Decoder& dec) {
  auto r = read_duration(n);
  // A failure is reported as a problem and v keeps its earlier value.
  if (!r) return dec.problem(n, r.error().message());
  v = *r;
}

// The value it held before is the field's own default (prefilled, or 0 for the consumer's).
void LenientDuration::decode_yaml(const yaml::Node& n, yaml::Decoder& dec) {
  auto r = read_duration(n);
  // Returns before v and Set are touched, so the default stands and Set does not claim a value
  // from the file.
  if (!r) return dec.note(n, r.error().message());
  v = *r;
  Set = true;
}

// Reports nothing to the decoder; the outcome is left in the fields. Value changes only on
// success, so a bad limit keeps what it held.
void MCPDuration::decode_yaml(const yaml::Node& n, yaml::Decoder&) {
  Declared = true;
  Bad = false;
  if (n.kind == yaml::Kind::list || n.kind == yaml::Kind::map) {
    // A list or map has no single text to quote, so Raw is emptied rather than left with an older
    // value.
    Raw.clear();
    Bad = true;
    return;
  }
  // Stored untrimmed and before parsing, so that the text is still there when it proves bad.
  Raw = n.text;
  auto r = text::parse_duration(text::trim_space(n.text));
  if (!r || r->count() < 0) {
    Bad = true;
    return;
  }
  Value = *r;
}

std::string BadDurationNotice(const yaml::Note& note) {
  return fmt::format("{} fell back to default: {}", note.key, note.text);
}

}  // namespace tessarune::decl
