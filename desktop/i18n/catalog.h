// Inside the i18n package: the one table of keys with the text of each language.
#pragma once

#include <span>
#include <string_view>

namespace tessarune::desktop::i18n::detail {

struct Row {
  std::string_view key;
  std::string_view texts[2];  // English, Chinese
};

extern const std::span<const Row> kTable;

}  // namespace tessarune::desktop::i18n::detail
