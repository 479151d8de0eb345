// The runtime's diagnostics: one Warn record per line, "[tessarunert] " and the formatted text.
// A failure that is only logged changes nothing else.
#pragma once

#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"

namespace tessarune::run {

inline constexpr std::string_view kLogPrefix = "[tessarunert] ";

// A format string that remembers where it was written, so the record names the caller.
template <class... Args>
struct SitedFormat {
  template <class S>
  consteval SitedFormat(const S& text, std::source_location at = std::source_location::current())
      : f(text), loc(at) {}
  fmt::format_string<Args...> f;
  std::source_location loc;
};

template <class... Args>
void logf(const logging::Logger& log, SitedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!log.enabled(Context(), logging::kWarn)) return;
  std::string line(kLogPrefix);
  line += fmt::format(format.f, std::forward<Args>(args)...);
  log.log(Context(), logging::kWarn, line, {}, format.loc);
}

}  // namespace tessarune::run
