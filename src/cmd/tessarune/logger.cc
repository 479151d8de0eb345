/*
 * Builds the process logger on standard error, then lets the configuration adjust it through two
 * shared handles. applyLogLevel stores into the level variable the logger was made with, and
 * applyLogFile installs a file into its sink, so loggers already handed out follow both changes.
 * Trouble with either setting is logged and startup goes on.
 */
#include "cmd/tessarune/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs.h"
#include "cmd/tessarune/roots.h"
#include "framework/callbacks.h"
#include "httpserver/logger.h"
#include "obs/hook/hook.h"
#include "obs/serverlog/serverlog.h"

namespace tessarune::cmd {
namespace {

// Limits far beyond any disk or lifetime are no limit's business to overflow.
obs::RotateOptions rotateOptions(const decl::LogCfg& settings) {
  constexpr int64_t kMegabyte = 1024 * 1024;
  constexpr int64_t kMaxDays = 100 * 366;
  // Caps the size at 8796093022207 MB, the largest value whose product with 1048576 still fits in
  // int64_t.
  const int64_t mb = std::min<int64_t>(settings.MaxSizeMB, INT64_MAX / kMegabyte);
  // Caps the age at 36600 days, or 878400 hours; a setting of 7 passes through as 168 hours.
  const int64_t days = std::min(settings.MaxAgeDays, kMaxDays);
  return {.max_size = mb * kMegabyte,
          .max_age = std::chrono::hours(24) * days,
          .max_backups = settings.MaxBackups,
          .compress = settings.Compress};
}

// Opens the file for appending, creating it 0600, and closes it again: a file that cannot be
// written is found before any line is sent to it.
Result<void> probeLogFile(const std::string& path) {
  // There is no O_TRUNC, so the lines of an earlier run survive the probe. A missing file is left
  // behind empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::sys_error("open", path, errno));
  ::close(fd);
  return ok();
}

}  // namespace

ProcessLogger newLogger() {
  auto sink = obs::NewSink(std::make_shared<obs::FdWriter>(2));
  auto level = obs::NewLevelVar(obs::LevelFromEnv().value_or(logging::kInfo));
  return {obs::New(sink, level), level, sink};
}

ProcessLogger installLogger() {
  ProcessLogger p = newLogger();
  httpserver::set_logger(serverlog::New(p.log));
  framework::append_global_callback_handlers({hook::New(p.log)});
  return p;
}

void applyLogLevel(const logging::Logger& log, const obs::LevelVar& level, const spec::Config* cfg) {
  const std::string value = overrideEnv(log, "TESSARUNE_LOG_LEVEL", "", cfg ? cfg->Server.LogLevel : "");
  auto parsed = obs::ParseLevel(value);
  if (!parsed) log.warn("[main] log level fell back to info", {{"value", value}, {"err", parsed.error()}});
  // Stored on failure too, so a bad word at a reload sets info instead of keeping the previous
  // level.
  level->store(parsed.value_or(logging::kInfo));
}

std::shared_ptr<obs::RotatingFile> applyLogFile(const logging::Logger& log,
                                                const std::shared_ptr<obs::Sink>& sink,
                                                const spec::Service* svc, const spec::Config* cfg) {
  if (cfg == nullptr || sink == nullptr || svc == nullptr) return nullptr;
  const decl::LogCfg& settings = cfg->Server.Log;
  const std::string setting = overrideEnv(log, "TESSARUNE_LOG_FILE", "", settings.File);
  auto path = svc->LogFile(setting);
  if (!path) {
    log.warn("[main] the log stays on stderr: the directory could not be created",
             {{"path", setting}, {"err", path.error()}});
    return nullptr;
  }
  // No file is configured: a normal case, so it returns without a warning.
  if (path->empty()) return nullptr;
  // Has to precede Install, as a file that cannot be opened must not become the sink's
  // destination.
  if (auto probed = probeLogFile(*path); !probed) {
    log.warn("[main] the log stays on stderr: the file could not be opened",
             {{"path", *path}, {"err", probed.error()}});
    return nullptr;
  }
  auto file = std::make_shared<obs::RotatingFile>(*path, rotateOptions(settings));
  // The caller gets this same file object back, so closing it at the stop closes what the sink was
  // given.
  sink->Install(file, settings.Console);
  log.info("[main] log file", {{"path", *path},
                               {"console", settings.Console},
                               {"max_size_mb", settings.MaxSizeMB},
                               {"max_age_days", settings.MaxAgeDays}});
  return file;
}

}  // namespace tessarune::cmd
