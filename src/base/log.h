// The structured-logging front end: a Logger makes records and hands them to a Handler.
//
// A record is a time, a level, a message, the call site and key/value attributes in call order.
// The line format and the destinations belong to the handler (obs); code that logs only
// sees Logger, Attr and the level constants.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tessarune::logging {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// One attribute value. Lists, maps and records travel as JSON.
class Value {
 public:
  enum class Kind { empty, string, int64, uint64, float64, boolean, time, duration, error, json };

  Value() = default;
  Value(const char* s) : kind_(Kind::string), str_(s) {}
  Value(std::string s) : kind_(Kind::string), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), str_(s) {}
  Value(bool b) : kind_(Kind::boolean), u_(b ? 1 : 0) {}
  template <std::signed_integral I>
  Value(I i) : kind_(Kind::int64), i_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U u) : kind_(Kind::uint64), u_(static_cast<uint64_t>(u)) {}
  template <std::floating_point F>
  Value(F f) : kind_(Kind::float64), f_(static_cast<double>(f)) {}
  Value(Time t) : kind_(Kind::time), time_(t) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::duration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  Value(const Error& e) : kind_(Kind::error), str_(e.message()) {}
  Value(nlohmann::json j) : kind_(Kind::json), json_(std::move(j)) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }  // string and error
  int64_t int64() const { return i_; }
  uint64_t uint64() const { return u_; }
  double float64() const { return f_; }
  bool boolean() const { return u_ != 0; }
  Time time() const { return time_; }
  Duration duration() const { return Duration(i_); }
  const nlohmann::json& json() const { return json_; }

 private:
  Kind kind_ = Kind::empty;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Time time_;
  nlohmann::json json_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Source {
  std::string file;  // as the compiler gave it; handlers print the base name
  int line = 0;
};

struct Record {
  std::optional<Time> time;  // none: the handler stamps the current time
  Level level = kInfo;
  std::string message;
  std::optional<Source> source;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(const Context& ctx, Level level) const = 0;
  // Writes the record; does not test the level itself.
  virtual Result<void> handle(const Context& ctx, const Record& record) = 0;
  // A handler with attrs added (the same handler for an empty list).
  virtual std::shared_ptr<Handler> with_attrs(std::shared_ptr<Handler> self, std::vector<Attr> attrs) = 0;
  // A handler whose later attributes sit in the named group (the same handler for "").
  virtual std::shared_ptr<Handler> with_group(std::shared_ptr<Handler> self, std::string name) = 0;
};

class Logger {
 public:
  using Loc = std::source_location;

  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler);

  void debug(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    log(Context(), kDebug, msg, std::move(attrs), loc);
  }
  void info(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    log(Context(), kInfo, msg, std::move(attrs), loc);
  }
  void warn(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    log(Context(), kWarn, msg, std::move(attrs), loc);
  }
  void error(std::string_view msg, std::vector<Attr> attrs = {}, Loc loc = Loc::current()) const {
    log(Context(), kError, msg, std::move(attrs), loc);
  }
  void log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {},
           Loc loc = Loc::current()) const;
  // As log, with an explicit call site (none when nullopt), for bridges that find it themselves.
  void log_at(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
              std::optional<Source> source) const;

  bool enabled(const Context& ctx, Level level) const;
  Logger with(std::vector<Attr> attrs) const;
  Logger with_group(std::string name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace tessarune::logging
