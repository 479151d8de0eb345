// Text forms that stored records, logs and messages depend on, and UTF-8 helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::text {

// --- UTF-8 ---------------------------------------------------------------------------------------

// Decodes one code point at s[pos]; returns the rune and its byte length. An invalid or truncated
// sequence gives rune U+FFFD with length 1 (and `valid` false).
struct Decoded {
  char32_t rune;
  int size;
  bool valid;
};
Decoded decode_rune(std::string_view s, size_t pos);
void append_rune(std::string& out, char32_t r);
bool valid_utf8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// The longest prefix of s of at most max_bytes that does not split a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max_bytes);
// Unicode's printable test as quoting uses it: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool is_print(char32_t r);
bool is_space(char32_t r);

// --- Quoting -------------------------------------------------------------------------------------

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xhh for other control bytes,
// DEL and invalid bytes, \uhhhh / \Uhhhhhhhh for other non-printable runes; printable runes
// (non-ASCII included) as they are.
std::string quote(std::string_view s);
// Appends quote(s) without the surrounding quotes.
void append_quoted_body(std::string& out, std::string_view s);

// --- Durations -----------------------------------------------------------------------------------

// "0s", "1.5µs", "250ms", "1.5s", "2m3.5s", "1h0m0s"; negative with a leading "-".
std::string format_duration(Duration d);
// Decimal numbers with units ns, us (or µs, μs), ms, s, m, h, as in "300ms", "-1.5h", "2h45m".
// A bare "0" is accepted; any other number needs a unit.
Result<Duration> parse_duration(std::string_view s);

// --- Numbers -------------------------------------------------------------------------------------

// A decimal integer with an optional sign, as a whole; none when it does not parse or overflows.
std::optional<int64_t> parse_decimal(std::string_view s);

// The shortest text that reads back to the same double, as JSON writes numbers: plain decimals
// from 1e-6 up to 1e21, exponent form outside ("0.25", "1000000", "1e+21", "1e-7").
std::string format_float(double v);
// As format_float, with the shortest digits of a 32-bit float (0.2f gives "0.2").
std::string format_float32(float v);
// The shortest text as a default print of a float gives: exponent form when the decimal
// exponent is below -4 or at least 6 ("0.25", "123456", "1e+06", "1.5e-05").
std::string format_float_g(double v);

// --- Small string helpers ------------------------------------------------------------------------

std::string_view trim_space(std::string_view s);
// Every run of Unicode white space becomes one blank; none is left at either end.
std::string collapse_space(std::string_view s);
std::string to_lower(std::string_view s);  // ASCII
// Each rune in its Unicode lower case; bytes that are no UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view part);
bool equal_fold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Replaces every occurrence of `from` with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tessarune::text
