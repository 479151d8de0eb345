/*
 * Passes the server's messages to the process logger: log maps the level, drops the banner and
 * what the logger would not take, and puts the run prefix in front.
 */
#include "obs/serverlog/serverlog.h"

#include <string>

#include "obs/obs.h"

namespace tessarune::serverlog {
namespace {

logging::Level levelOf(httpserver::LogLevel level) {
  using L = httpserver::LogLevel;
  switch (level) {
    case L::trace:
    case L::debug:
      return logging::kDebug;
    case L::info:
    case L::notice:
      return logging::kInfo;
    case L::warn:
      return logging::kWarn;
    case L::error:
    case L::fatal:
      // Leaves the switch for the return below, so a value outside the enumerators is an Error
      // too.
      break;
  }
  return logging::kError;
}

bool isListeningBanner(std::string_view text) {
  // Matches anywhere in the text, not only at its start.
  return text.find("HTTP server listening on address=") != std::string_view::npos;
}

}  // namespace

void Logger::log(const Context& ctx, httpserver::LogLevel level, std::string_view text,
                 std::source_location where) {
  const logging::Level l = levelOf(level);
  if (!log_.enabled(ctx, l) || isListeningBanner(text)) return;
  log_.log(ctx, l, obs::Prefix(ctx) + std::string(text), {}, where);
}

std::shared_ptr<Logger> New(logging::Logger log) {
  return std::make_shared<Logger>(std::move(log));
}

}  // namespace tessarune::serverlog
