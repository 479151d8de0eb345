// The HTTP server's own messages, such as a handler that failed with an exception, go to one
// process-wide logger; with none installed they are dropped.
//
// The call site travels with each message, so the line names the server's code that spoke, and
// a message about a request carries that request's context (with what its handlers put in it).
#pragma once

#include <memory>
#include <source_location>
#include <string_view>

#include "base/context.h"

namespace tessarune::httpserver {

enum class LogLevel { trace, debug, info, notice, warn, error, fatal };

class Logger {
 public:
  virtual ~Logger() = default;
  // May be called from any thread, for any message; never ends the process.
  virtual void log(const tessarune::Context& ctx, LogLevel level, std::string_view text,
                   std::source_location where) = 0;
};

// Replaces the process-wide logger (none drops the messages). Safe while requests run.
void set_logger(std::shared_ptr<Logger> logger);

// A message through the installed logger; an empty context for messages about no request.
void log(const tessarune::Context& ctx, LogLevel level, std::string_view text,
         std::source_location where = std::source_location::current());

}  // namespace tessarune::httpserver
