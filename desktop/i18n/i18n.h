// The launcher's two message catalogs (English and Chinese, one set of keys), the choice of the
// interface language, and texts rendered with arguments in the printf manner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tessarune::desktop::i18n {

using Key = std::string;
using Lang = std::string;  // "en" or "zh"

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kChinese = "zh";

// One argument of Format: a text, a whole number or an error (whose text takes its place).
class Arg {
 public:
  Arg(std::string_view text) : value_(std::string(text)) {}  // NOLINT: implicit on purpose
  Arg(const char* text) : value_(std::string(text)) {}       // NOLINT
  Arg(const std::string& text) : value_(text) {}             // NOLINT
  template <class T>
  requires std::is_integral_v<T> Arg(T number) : value_(static_cast<int64_t>(number)) {}  // NOLINT
  Arg(const Error& err) : value_(err) {}                                                  // NOLINT

  const std::variant<std::string, int64_t, Error>& value() const { return value_; }

 private:
  std::variant<std::string, int64_t, Error> value_;
};

class Catalog {
 public:
  // The text of key; a key without a text gives the key itself.
  std::string Text(std::string_view key) const;

  // Text(key) formatted with args: %s and %v take a text, a number or an error, %d a number, %w
  // an error, %% is a "%". A verb without its argument reads "%!s(MISSING)", one given the wrong
  // kind "%!d(string=x)". Without arguments the text is returned as it is, so a "%" in it stays.
  std::string Format(std::string_view key, std::span<const Arg> args) const;
  template <class... A>
  std::string Format(std::string_view key, const A&... args) const {
    const Arg list[] = {Arg(args)..., Arg("")};
    return Format(key, std::span<const Arg>(list, sizeof...(A)));
  }

  // An error whose text is Format(key, args) and which wraps the errors among args (for "%w").
  Error Errorf(std::string_view key, std::span<const Arg> args) const;
  template <class... A>
  Error Errorf(std::string_view key, const A&... args) const {
    const Arg list[] = {Arg(args)..., Arg("")};
    return Errorf(key, std::span<const Arg>(list, sizeof...(A)));
  }

  // "en" or "zh".
  const Lang& lang() const { return lang_; }

 private:
  friend const Catalog& For(std::string_view lang);
  Catalog(Lang lang, int column) : lang_(std::move(lang)), column_(column) {}

  Lang lang_;
  int column_;  // which language's texts of the shared table
};

// The catalog of a language: "en" gives English, any other value Chinese.
const Catalog& For(std::string_view lang);

// Every key of the catalogs, in table order.
std::vector<std::string_view> Keys();

// A language tag's language: blanks trimmed, cut at the first "-", "_" or ".", lower-cased; "en"
// is English, "zh", "cn", "hans" and "hant" are Chinese, anything else (empty too) is nullopt.
std::optional<Lang> Normalize(std::string_view tag);

// The first of LC_ALL, LC_MESSAGES and LANG that Normalize recognises; Chinese when none is.
Lang SystemLanguage();

// The first of the configured language, the launcher's language variable and the system language
// that Normalize recognises; Chinese when none is.
Lang Resolve(std::string_view configured, std::string_view env, std::string_view system);

}  // namespace tessarune::desktop::i18n
