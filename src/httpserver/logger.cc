/*
 * Keeps the process-wide logger behind a mutex and hands it each message, dropping the message
 * when none is set.
 */
#include "httpserver/logger.h"

#include <exception>
#include <mutex>
#include <string>

#include "httpserver/impl.h"

namespace tessarune::httpserver {
namespace {

std::mutex loggerMu;
std::shared_ptr<Logger> installed;  // guarded by loggerMu

// Returns a copy of the pointer, so log() calls the logger with the mutex free, and a logger
// replaced meanwhile lives until that call returns.
std::shared_ptr<Logger> current() {
  std::lock_guard lock(loggerMu);
  return installed;
}

}  // namespace

void set_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(loggerMu);
  installed = std::move(logger);
}

void log(const tessarune::Context& ctx, LogLevel level, std::string_view text, std::source_location where) {
  if (const std::shared_ptr<Logger> l = current()) l->log(ctx, level, text, where);
}

std::string exception_text(std::exception_ptr e) {
  try {
    // A null pointer is not rethrown and gives the fallback text below.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

}  // namespace tessarune::httpserver
