// serverlog: the HTTP server's own messages written through the process logger, so they share its
// line format, level and destination. Start-up installs one as the server's logger.
//
// Levels: trace and debug are Debug, info and notice Info, warn Warn, error and fatal Error (a
// fatal message ends nothing). A message about a request carries the run prefix of its context;
// the server's listening banner ("HTTP server listening on address=...") is never written, since
// start-up announces the address itself. The line's call site is the server's code that spoke.
#pragma once

#include <memory>
#include <source_location>
#include <string_view>

#include "base/log.h"
#include "httpserver/logger.h"

namespace tessarune::serverlog {

class Logger final : public httpserver::Logger {
 public:
  // A default logger drops the messages.
  explicit Logger(logging::Logger log = {}) : log_(std::move(log)) {}

  void log(const Context& ctx, httpserver::LogLevel level, std::string_view text,
           std::source_location where) override;

 private:
  logging::Logger log_;
};

std::shared_ptr<Logger> New(logging::Logger log = {});

}  // namespace tessarune::serverlog
