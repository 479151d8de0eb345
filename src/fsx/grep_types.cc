/*
 * Translates a file type name into the glob patterns of its files. The table is a function-local
 * static, built on first use and shared by later calls, so the returned pointer stays valid after
 * the call and must not be freed.
 */
#include <map>

#include "base/text.h"
#include "fsx/grep.h"

namespace tessarune::fsx {

const std::vector<std::string>* grep_type_globs(std::string_view type) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> types = {
      {"bat", {"*.bat", "*.cmd"}},
      {"c", {"*.c", "*.h"}},
      {"cpp", {"*.cpp", "*.cc", "*.cxx", "*.hpp", "*.hh", "*.hxx"}},
      {"css", {"*.css", "*.scss", "*.sass", "*.less"}},
      {"dart", {"*.dart"}},
      {"erl", {"*.erl"}},
      {"ex", {"*.ex", "*.exs"}},
      {"go", {"*.go"}},
      {"hs", {"*.hs"}},
      {"html", {"*.html", "*.htm"}},
      {"java", {"*.java"}},
      {"js", {"*.js", "*.jsx", "*.mjs", "*.cjs"}},
      {"json", {"*.json"}},
      {"kt", {"*.kt", "*.kts"}},
      {"lua", {"*.lua"}},
      {"make", {"Makefile", "*.mk"}},
      {"md", {"*.md", "*.markdown"}},
      {"php", {"*.php"}},
      {"ps1", {"*.ps1"}},
      {"py", {"*.py", "*.pyi"}},
      {"rb", {"*.rb"}},
      {"rs", {"*.rs"}},
      {"scala", {"*.scala"}},
      {"sh", {"*.sh", "*.bash", "*.zsh"}},
      {"sql", {"*.sql"}},
      {"swift", {"*.swift"}},
      {"toml", {"*.toml"}},
      {"ts", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
      {"vim", {"*.vim"}},
      {"xml", {"*.xml"}},
      {"yaml", {"*.yaml", "*.yml"}},
  };
  // The argument is lowered and the keys are not, so a new key must be lower case to be found.
  // "PY" gives "*.py" and "*.pyi"; an unlisted type gives null.
  const auto it = types.find(text::to_lower(type));
  return it == types.end() ? nullptr : &it->second;
}

}  // namespace tessarune::fsx
