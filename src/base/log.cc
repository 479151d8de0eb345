/*
 * Builds records from log calls and passes them to a handler that Loggers may share. A Logger
 * holds only that handler pointer, and its constructors replace a missing one with a handler that
 * drops everything, so the methods call through it without a null test. Deriving a Logger leaves
 * the original as it was.
 */
#include "base/log.h"

namespace tessarune::logging {
namespace {

class NullHandler final : public Handler {
 public:
  bool enabled(const Context&, Level) const override { return false; }
  Result<void> handle(const Context&, const Record&) override { return ok(); }
  std::shared_ptr<Handler> with_attrs(std::shared_ptr<Handler> self, std::vector<Attr>) override {
    return self;
  }
  std::shared_ptr<Handler> with_group(std::shared_ptr<Handler> self, std::string) override { return self; }
};

}  // namespace

Logger::Logger() : handler_(std::make_shared<NullHandler>()) {}

Logger::Logger(std::shared_ptr<Handler> handler)
    : handler_(handler ? std::move(handler) : std::make_shared<NullHandler>()) {}

bool Logger::enabled(const Context& ctx, Level level) const {
  return handler_->enabled(ctx, level);
}

void Logger::log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
                 Loc loc) const {
  log_at(ctx, level, msg, std::move(attrs), Source{loc.file_name(), static_cast<int>(loc.line())});
}

void Logger::log_at(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
                    std::optional<Source> source) const {
  // Tested here because handle() does not test the level. A disabled call thus skips reading the
  // clock and copying the message.
  if (!handler_->enabled(ctx, level)) return;
  Record r;
  r.time = Time::now();
  r.level = level;
  r.message = std::string(msg);
  r.source = std::move(source);
  r.attrs = std::move(attrs);
  (void)handler_->handle(ctx, r);
}

Logger Logger::with(std::vector<Attr> attrs) const {
  // The handler also gets its own shared_ptr, so that it can return itself as a co-owner; a new
  // shared_ptr made from this would start a second, conflicting count.
  return Logger(handler_->with_attrs(handler_, std::move(attrs)));
}

Logger Logger::with_group(std::string name) const {
  return Logger(handler_->with_group(handler_, std::move(name)));
}

}  // namespace tessarune::logging
