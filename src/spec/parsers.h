// The parsers the loaders and the agent builder share: model references and proxy settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::spec {

// "<provider>/<model>"; the model part may hold further "/".
struct Ref {
  std::string ProviderID;
  std::string ModelID;
  // The key of the model in a generation's Models.
  std::string String() const { return ProviderID + "/" + ModelID; }
};
Result<Ref> ParseRef(std::string_view ref);
// The text before the first "/" when there is one that is not the first character; else ref.
std::string ProviderIDOf(std::string_view ref);

// A tool's proxy setting: none, the environment's proxy variables, or one proxy URL.
struct Proxy {
  bool FromEnv = false;
  std::optional<std::string> URL;  // http, https, socks5 or socks5h, with a host
};
// "" (none), "env" in any case, or a URL.
Result<Proxy> ParseProxy(std::string_view setting);

}  // namespace tessarune::spec
