/*
 * Looks up message texts in one shared table, fills in their verbs and picks the interface
 * language. Both catalogs read the same rows and differ in the column they take. Format and Errorf
 * rest on Text, so an unknown key shows up as itself instead of failing. For the language,
 * candidates are normalized in turn and the first one recognised wins.
 */
#include "desktop/i18n/i18n.h"

#include <cstdlib>
#include <unordered_map>

#include "base/text.h"
#include "desktop/i18n/catalog.h"

namespace tessarune::desktop::i18n {
namespace {

const detail::Row* find(std::string_view key) {
  // Built on first use and never freed, so a lookup made while other statics are being destroyed
  // still works. If two rows share a key, emplace keeps the first.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const detail::Row*>();
    for (const detail::Row& row : detail::kTable) m->emplace(row.key, &row);
    return m;
  }();
  const auto it = index->find(key);
  return it == index->end() ? nullptr : it->second;
}

std::string_view kind_of(const Arg& arg) {
  // The numbers follow the order of the alternatives in Arg's variant; reordering them there
  // changes the names given here.
  switch (arg.value().index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    default:
      return "error";
  }
}

std::string text_of(const Arg& arg) {
  const auto& v = arg.value();
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return std::get<Error>(v).message();
}

// Whether verb prints an argument of arg's kind.
bool fits(char verb, const Arg& arg) {
  switch (verb) {
    case 's':
    case 'v':
      return true;
    case 'd':
      return std::holds_alternative<int64_t>(arg.value());
    case 'w':
      return std::holds_alternative<Error>(arg.value());
    default:
      return false;
  }
}

}  // namespace

std::string Catalog::Text(std::string_view key) const {
  const detail::Row* row = find(key);
  return std::string(row != nullptr ? row->texts[column_] : key);
}

std::string Catalog::Format(std::string_view key, std::span<const Arg> args) const {
  const std::string text = Text(key);
  if (args.empty()) return text;
  std::string out;
  // Arguments are taken strictly from left to right. "%s of %d" with only "a" gives "a of
  // %!d(MISSING)"; arguments left over at the end are dropped without a mark.
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" at the very end has no verb after it and is copied as it is.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char verb = text[++i];
    if (verb == '%') {
      out += '%';
    } else if (next == args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
    } else if (const Arg& arg = args[next++]; fits(verb, arg)) {
      out += text_of(arg);
    } else {
      out += fmt::format("%!{}({}={})", verb, kind_of(arg), text_of(arg));
    }
  }
  return out;
}

Error Catalog::Errorf(std::string_view key, std::span<const Arg> args) const {
  // Each error among the arguments becomes a cause, whichever verb prints it.
  std::vector<Error> causes;
  for (const Arg& arg : args) {
    if (const auto* err = std::get_if<Error>(&arg.value())) causes.push_back(*err);
  }
  std::string text = Format(key, args);
  if (causes.empty()) return Error(std::move(text));
  if (causes.size() == 1) return Error::with_cause(std::move(text), causes.front());
  return Error::join(std::move(text), causes);
}

const Catalog& For(std::string_view lang) {
  // 0 and 1 are the columns of Row::texts, so they must keep to its order.
  static const Catalog english(Lang(kEnglish), 0);
  static const Catalog chinese(Lang(kChinese), 1);
  return lang == kEnglish ? english : chinese;
}

std::vector<std::string_view> Keys() {
  std::vector<std::string_view> keys;
  for (const detail::Row& row : detail::kTable) keys.push_back(row.key);
  return keys;
}

std::optional<Lang> Normalize(std::string_view tag) {
  tag = text::trim_space(tag);
  // "zh_CN.UTF-8" is cut to "zh" and "en-GB" to "en"; a tag that starts with a separator becomes
  // empty and matches nothing.
  if (const size_t cut = tag.find_first_of("-_."); cut != std::string_view::npos) tag = tag.substr(0, cut);
  const std::string base = text::to_lower(tag);
  if (base == "en") return Lang(kEnglish);
  if (base == "zh" || base == "cn" || base == "hans" || base == "hant") return Lang(kChinese);
  return std::nullopt;
}

Lang SystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // A value that is set but not recognised does not end the search: LC_ALL=C with
    // LANG=en_US.UTF-8 gives "en".
    if (auto lang = Normalize(value)) return *lang;
  }
  return Lang(kChinese);
}

Lang Resolve(std::string_view configured, std::string_view env, std::string_view system) {
  for (std::string_view tag : {configured, env, system}) {
    if (auto lang = Normalize(tag)) return *lang;
  }
  return Lang(kChinese);
}

}  // namespace tessarune::desktop::i18n
