// Standard base64 (RFC 4648, with padding), the form JSON writers give byte values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarune::base64 {

std::string encode(std::string_view bytes);
// The bytes, or nullopt for text that is not padded standard base64. Line breaks are skipped.
std::optional<std::string> decode(std::string_view text);

}  // namespace tessarune::base64
