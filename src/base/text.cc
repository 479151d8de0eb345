/*
 * Converts between raw bytes and the forms text takes: code points, quoted strings, durations,
 * numbers and string pieces. The Unicode loops advance by the size that decode_rune reports, which
 * is at least one, so they end on any bytes, valid or not. Floating-point output first reduces a
 * value to its shortest digits and a decimal exponent, then lays these out plainly or with an
 * exponent depending on magnitude. Durations are read and written as whole nanoseconds. Nothing is
 * kept between calls.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tessarune::text {

// --- UTF-8 ---------------------------------------------------------------------------------------

Decoded decode_rune(std::string_view s, size_t pos) {
  // pos must lie inside s. Each failure reports U+FFFD with size 1, so a caller resumes at the
  // very next byte and loses no valid sequence that starts there.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  int n;
  char32_t r;
  char32_t min;
  // The lead byte gives the length n and the top bits of r; min is the smallest code point that
  // needs n bytes.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead, or a lead of 0xF8 and above.
    return {0xFFFD, 1, false};
  }
  if (pos + n > s.size()) return {0xFFFD, 1, false};
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below min 0x80), values past the last code point,
  // and surrogates such as ED A0 80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

void append_rune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry are replaced first, so what is appended is always valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte takes the top bits and each further byte six more: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_rune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_rune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      // One U+FFFD for each bad byte, so a sequence cut to E2 82 becomes two of them. The result
      // can therefore be longer than s.
      append_rune(out, 0xFFFD);
    }
    i += d.size;
  }
  return out;
}

std::string_view cut_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than the limit here, so s[end] can be read. With "a" followed by E2 82 AC and a
  // limit of 2, end steps from 82 back to E2 and only "a" is kept.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the sequence that crosses the limit; a
  // sequence is at most four bytes long, so bytes that are not text are cut where the limit is.
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max_bytes;
  return s.substr(0, end);
}

bool is_print(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  // Letters, marks, numbers, punctuation and symbols. Separators are left out, so a no-break space
  // is not printable and gets escaped when quoted, while the plain space was accepted above.
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kMask) != 0;
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      // The cases above settle everything up to 0xFF; ICU is asked only about what lies beyond.
      return r > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

// --- Quoting -------------------------------------------------------------------------------------

void append_quoted_body(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_rune(s, i);
    if (!d.valid) {
      // The raw byte is shown in hex, which keeps it distinct from a real U+FFFD in the text: that
      // one decodes as valid and is printed as it stands.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    i += d.size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (is_print(r)) {
      append_rune(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_quoted_body(out, s);
  out += '"';
  return out;
}

// --- Durations -----------------------------------------------------------------------------------

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and the point) dropped.
std::string fixed_fraction(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros: 1050 with prec 3 has the fraction 50,
    // written "050" and trimmed to "05", giving 1.05.
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating as unsigned also works for the most negative count, whose magnitude does not fit
  // int64_t.
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fixed_fraction(u, 3) + "\u00b5s";
    } else {
      out = fixed_fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t hours = u / (3600 * kSecond);
    const uint64_t minutes = u / (60 * kSecond) % 60;
    // Whole seconds and their fraction together, below one minute.
    const uint64_t secs_ns = u % (60 * kSecond);
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once hours are shown, minutes are too, even when zero: 3600 seconds print as 1h0m0s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += fixed_fraction(secs_ns, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Reads a sum of number and unit pairs, such as 1h30m, with one optional sign in front that covers
// the whole.
Result<Duration> parse_duration(std::string_view orig) {
  const auto invalid = [&] { return failf("time: invalid duration {}", quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One more than the largest int64_t, because the most negative duration has this magnitude.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so the product cannot wrap unnoticed. The flag stays set while
      // the remaining digits are consumed.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what frac can hold are passed over. scale grows only with the digits
        // taken, so frac / scale stays right.
        if (frac <= (kMax - 1) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return failf("time: missing unit in duration {}", quote(orig));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    // Microseconds may be spelled with a plain u, the micro sign U+00B5 or the Greek mu U+03BC.
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mult = 1'000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000;
    else if (unit == "m")
      mult = 60'000'000'000;
    else if (unit == "h")
      mult = 3'600'000'000'000;
    else
      return failf("time: unknown unit {} in duration {}", quote(unit), quote(orig));
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (frac > 0) {
      // For 1.5h, frac is 5 and scale is 10, so this adds 5 * 360,000,000,000 ns, which is 30
      // minutes. Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (total == kMax && !neg) return invalid();
  // Negates total - 1 and then subtracts one, which reaches the most negative value without
  // overflowing: 5 becomes -4 - 1. A total of zero also comes out as zero.
  const int64_t signed_total = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  return Duration(signed_total);
}

// --- Numbers -------------------------------------------------------------------------------------

namespace {

// value = 0.d1d2d3... x 10^dp
struct Digits {
  bool neg = false;
  // Never empty and without trailing zeros, except that zero itself is "0". 1500 is held as "15"
  // with dp 4.
  std::string digits;
  int dp = 0;
};

// v must be finite. Without a precision, to_chars writes the fewest digits that read back as the
// same F, so the type matters: a float 0.1 gives the single digit 1.
template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // to_chars puts the point after the first digit and Digits puts it before: 1.5e+03 becomes 0.15
  // x 10^4.
  d.dp = exp + 1;
  return d;
}

std::string fmt_e(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  out += exp < 0 ? "e-" : "e+";
  exp = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-07; json_form relies on this when it shortens
  // it.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string fmt_f(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  // The point falls before, after or inside the digits. "15" gives 0.015 with dp -1, 1500 with dp
  // 4 and 1.5 with dp 1.
  if (d.dp <= 0) {
    out += "0";
    if (d.digits != "0") {
      out += '.';
      out.append(static_cast<size_t>(-d.dp), '0');
      out += d.digits;
    }
  } else if (d.dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(d.dp - nd), '0');
  } else {
    out += d.digits.substr(0, d.dp);
    out += '.';
    out += d.digits.substr(d.dp);
  }
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Plain digits from 1e-6 up to, but not including, 1e21, and an exponent outside that range. The
// result is a JSON number only when v is finite.
template <class F>
std::string json_form(F v) {
  if (!std::isfinite(v)) return special(v);
  const Digits d = shortest_digits(v);
  const F a = std::fabs(v);
  // The limits are converted to F, so that a float holding 1e-6 equals its limit and prints
  // plainly; the nearest float is slightly below the double 1e-6.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    std::string out = fmt_e(d);
    // "e-07" becomes "e-7".
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  return fmt_f(d);
}

}  // namespace

std::string format_float(double v) {
  return json_form(v);
}
// Kept apart from the double version because widening first would show digits the float never had:
// 0.1 would print as 0.10000000149011612.
std::string format_float32(float v) {
  return json_form(v);
}

std::optional<int64_t> parse_decimal(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // With the plus removed by hand, "+-5" would otherwise be read as -5.
  if (plus && s.starts_with('-')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty input, trailing characters, leading space and values outside int64_t all give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string format_float_g(double v) {
  if (!std::isfinite(v)) return special(v);
  const Digits d = shortest_digits(v);
  const int exp = d.dp - 1;
  // 100000 stays plain and 1000000 becomes 1e+06. Digits are not rounded to fit: 1234567 gives
  // 1.234567e+06.
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return fmt_e(d);
  return fmt_f(d);
}

// --- Small string helpers ------------------------------------------------------------------------

std::string collapse_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_rune(s, i);
    if (d.valid && is_space(d.rune)) {
      // A gap is only remembered here and written before the next visible character, so spaces at
      // either end vanish: "  a \n b " gives "a b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Decoded d = decode_rune(s, b);
    if (!is_space(d.rune) || !d.valid) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Backs up to the first byte of the last character, so that a space of several bytes is tested
    // whole: for C2 A0 it moves from A0 to C2.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_rune(s, start);
    // The sequence has to end exactly at e; otherwise stray bytes follow it and trimming stops.
    if (!d.valid || !is_space(d.rune) || start + d.size != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so multi-byte characters pass through and the length stays the
  // same.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_rune(s, i);
    if (d.valid) {
      append_rune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    } else {
      // Invalid bytes are copied as they are, not replaced as in to_valid_utf8.
      out += s[i];
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not characters, and an empty s then gives no
  // pieces.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // Empty pieces are kept: "a..b" split at "." gives "a", "" and "b", and an empty s gives one
      // empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool equal_fold(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, which never changes a length, so different sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position without advancing, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on in s after the match, so inserted text is not searched again and
    // replacing "a" with "aa" ends.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace tessarune::text
