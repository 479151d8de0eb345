/*
 * Renders log records as single lines of text and sends them to a writer that can be changed while
 * in use. Handler::handle renders a record and writes it under a mutex; Sink::write passes bytes
 * to the current target and, when that fails, has degrade switch to the console and tries there
 * once more. Notices take their own way through Sink::Notice to the console and the log file. The
 * run id travels in the context, and Prefix turns it into the start of a message.
 */
#include "obs/obs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace tessarune::obs {
namespace {

const ContextKey<std::string> kRunIDKey{"run id"};

std::string_view level_tag(Level level) {
  // Levels are bands, not single values: 0 to 3 is Info, 4 to 7 Warn and 8 upwards Error, so a
  // level of 5 prints as Warn. LevelName uses the same limits and has to change with these.
  if (level < 0) return "Debug";
  if (level < 4) return "Info";
  if (level < 8) return "Warn";
  return "Error";
}

void append_escaped_message(std::string& out, std::string_view msg) {
  for (char c : msg) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Texts that are never quoted (errors, lists, maps) still must not break the line: control
// characters are escaped, so an outside text cannot forge a log line.
void append_unquoted_safe(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole. The byte 0x1B is split
        // into its halves 1 and b and comes out as \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

bool needs_quoting(std::string_view s) {
  // Quoted, so that an empty string shows as key="" and differs from a value of kind empty, which
  // prints nothing.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_rune(s, i);
    // Advances before any check, so that skipping an invalid sequence cannot stop at the same byte
    // for good.
    i += d.size;
    if (!d.valid) continue;  // counts as the printable replacement character
    const char32_t r = d.rune;
    // These characters would blur where a value ends or the next key begins, or could be taken for
    // an escape.
    if (r == ' ' || r == '"' || r == '=' || r == '\\' || !text::is_print(r)) return true;
  }
  return false;
}

void append_text_value(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    out += text::quote(s);
  } else {
    out.append(s);
  }
}

// The default text of a list, map or record, as a default print with field names gives it; walked
// without recursion, since a value in a log record may nest to any depth.
struct DefaultText {
  // A reference, so the temporary object given to the walk still appends to the caller's string.
  std::string& out;

  void leaf(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::null:
        out += "<nil>";
        break;
      case nlohmann::json::value_t::string:
        out += j.get_ref<const std::string&>();
        break;
      case nlohmann::json::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(j.get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(j.get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        out += text::format_float_g(j.get<double>());
        break;
      default:
        break;
    }
  }
  void open(const nlohmann::json& j) { out += j.is_object() ? "map[" : "["; }
  // Separators go before an item, never after the last: {"a":1,"b":[2,3]} becomes map[a:1 b:[2
  // 3]].
  void item(const nlohmann::json&, size_t index, const std::string* key, size_t) {
    if (index > 0) out += ' ';
    if (key != nullptr) out += *key + ':';
  }
  void close(const nlohmann::json&, size_t) { out += ']'; }
};

void append_json_default(std::string& out, const nlohmann::json& j) {
  json::walk(j, DefaultText{out});
}

void append_value(std::string& out, const logging::Value& v) {
  using K = logging::Value::Kind;
  switch (v.kind()) {
    case K::empty:
      break;
    case K::string:
      append_text_value(out, v.str());
      break;
    case K::int64:
      out += std::to_string(v.int64());
      break;
    case K::uint64:
      out += std::to_string(v.uint64());
      break;
    case K::float64:
      out += text::format_float_g(v.float64());
      break;
    case K::boolean:
      out += v.boolean() ? "true" : "false";
      break;
    case K::time:
      out += v.time().rfc3339();
      break;
    case K::duration:
      out += text::format_duration(v.duration());
      break;
    case K::error:
      append_unquoted_safe(out, v.str());
      break;
    case K::json: {
      // The text is built apart and escaped as a whole, so control characters in nested strings
      // and in map keys are covered too.
      std::string raw;
      append_json_default(raw, v.json());
      append_unquoted_safe(out, raw);
      break;
    }
  }
}

void append_attr(std::string& out, std::string_view key, const logging::Value& v) {
  // Only an attribute lacking both key and value is dropped; with either one present it is
  // printed.
  if (key.empty() && v.kind() == logging::Value::Kind::empty) return;
  out += ' ';
  out.append(key);
  out += '=';
  append_value(out, v);
}

class FanOut final : public Writer {
 public:
  FanOut(std::shared_ptr<Writer> a, std::shared_ptr<Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
  Result<size_t> write(std::string_view bytes) override {
    for (const auto& w : {a_, b_}) {
      auto n = w->write(bytes);
      if (!n) return n;
      // A short count becomes an error, so that Sink::write treats it like any other failed
      // destination.
      if (*n != bytes.size()) return failf("short write");
    }
    return bytes.size();
  }

 private:
  std::shared_ptr<Writer> a_, b_;
};

class NoticeWriterImpl final : public Writer {
 public:
  explicit NoticeWriterImpl(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Result<size_t> write(std::string_view bytes) override { return sink_->Notice(bytes); }

 private:
  // Shared ownership keeps the sink alive for as long as a notice logger writes through it.
  std::shared_ptr<Sink> sink_;
};

}  // namespace

Result<size_t> FdWriter::write(std::string_view bytes) {
  TRY(fs::write_all(fd_, bytes));
  return bytes.size();
}

// The variable is shared: storing a new value changes the threshold of every handler holding it,
// without a lock.
LevelVar NewLevelVar(Level initial) {
  return std::make_shared<std::atomic<int>>(initial);
}

// The mutex sits behind a shared pointer because with_attrs and with_group copy the handler; the
// copies write to the same writer and must exclude each other.
Handler::Handler(std::shared_ptr<Writer> w, LevelVar level)
    : w_(std::move(w)),
      mu_(std::make_shared<std::mutex>()),
      level_(level ? std::move(level) : NewLevelVar()) {}

bool Handler::enabled(const Context&, Level level) const {
  return level >= level_->load();
}

std::string Handler::render(const logging::Record& r) const {
  std::string out;
  out.reserve(128);
  const CivilTime c = (r.time ? *r.time : Time::now()).civil();
  // Cut to microseconds, not rounded: 1999 ns prints as .000001.
  out += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000);
  if (r.source && !r.source->file.empty()) {
    out += path::base(r.source->file);
    out += fmt::format(":{}: ", r.source->line);
  }
  out += '[';
  out += level_tag(r.level);
  out += "] ";
  append_escaped_message(out, r.message);
  // Stored attributes got their group when they were added, so only the record's own are prefixed
  // here. Adding a=1, then opening group g and logging b=2 gives "a=1 g.b=2".
  for (const auto& a : attrs_) append_attr(out, a.key, a.value);
  for (const auto& a : r.attrs) {
    // An empty attribute must skip the prefix: with the key "g." append_attr would no longer
    // recognise and drop it.
    if (group_.empty() || (a.key.empty() && a.value.kind() == logging::Value::Kind::empty)) {
      append_attr(out, a.key, a.value);
    } else {
      append_attr(out, group_ + "." + a.key, a.value);
    }
  }
  out += '\n';
  return out;
}

Result<void> Handler::handle(const Context&, const logging::Record& r) {
  // Rendering needs no lock, so only the write is serialised; one write per whole line keeps lines
  // of different threads from mixing.
  const std::string line = render(r);
  std::lock_guard lock(*mu_);
  auto n = w_->write(line);
  if (!n) return fail(n.error());
  return ok();
}

std::shared_ptr<logging::Handler> Handler::with_attrs(std::shared_ptr<logging::Handler> self,
                                                      std::vector<logging::Attr> attrs) {
  if (attrs.empty()) return self;
  // Works on a copy, so loggers already using this handler keep their attributes.
  auto h = std::make_shared<Handler>(*this);
  for (auto& a : attrs) {
    if (!group_.empty()) a.key = group_ + "." + a.key;
    h->attrs_.push_back(std::move(a));
  }
  return h;
}

std::shared_ptr<logging::Handler> Handler::with_group(std::shared_ptr<logging::Handler> self,
                                                      std::string name) {
  if (name.empty()) return self;
  auto h = std::make_shared<Handler>(*this);
  // Groups nest from the outside in: "a" followed by "b" gives "a.b".
  h->group_ = group_.empty() ? name : group_ + "." + name;
  return h;
}

std::shared_ptr<Handler> NewHandlerWithLevel(std::shared_ptr<Writer> w, LevelVar level) {
  return std::make_shared<Handler>(std::move(w), std::move(level));
}

Logger New(std::shared_ptr<Writer> w, LevelVar level) {
  return Logger(NewHandlerWithLevel(std::move(w), level ? std::move(level) : NewLevelVar()));
}

Logger Discard() {
  return Logger();
}

Result<size_t> Sink::write(std::string_view bytes) {
  std::shared_ptr<Writer> w;
  {
    std::shared_lock lock(mu_);
    // Copying the pointer keeps the writer alive if Install or Set replaces it during the write.
    // The lock must be gone before the write fails, because degrade takes the same mutex
    // exclusively and would wait forever.
    w = w_;
  }
  auto n = w->write(bytes);
  if (n) return n;
  // False means there was nothing left to fall back to, so the original error is returned;
  // otherwise the same bytes are tried on the console.
  if (!degrade(n.error())) return n;
  return console_->write(bytes);
}

bool Sink::degrade(const Error& cause) {
  std::unique_lock lock(mu_);
  if (w_ == console_) return false;
  // Switch and announcement happen under one exclusive lock, so writes that pick up the new target
  // come after the announcement.
  w_ = console_;
  // From here Notice no longer tries the failed file.
  file_.reset();
  (void)console_->write(fmt::format(
      "[obs] the log destination failed ({}); writing to the fallback from here\n", cause.message()));
  return true;
}

void Sink::Install(std::shared_ptr<Writer> file, bool console) {
  std::unique_lock lock(mu_);
  // Remembered apart from w_, since Notice writes to console and file separately and a FanOut does
  // not give its parts back.
  file_ = file;
  w_ = console ? std::make_shared<FanOut>(console_, file) : file;
}

void Sink::Set(std::shared_ptr<Writer> w) {
  std::unique_lock lock(mu_);
  // Redirects ordinary lines only; Notice goes on using console_ and file_.
  w_ = std::move(w);
}

Result<size_t> Sink::Notice(std::string_view bytes) {
  std::shared_ptr<Writer> console, file;
  {
    std::shared_lock lock(mu_);
    console = console_;
    file = file_;
  }
  auto n = console->write(bytes);
  if (!n) return n;
  if (file) {
    // The result of a notice is that of the console. A failed file write is reported there and,
    // unlike in write, does not change the destination.
    if (auto f = file->write(bytes); !f) {
      (void)console->write(
          fmt::format("[obs] the notice did not reach the log file ({})\n", f.error().message()));
    }
  }
  return n;
}

std::shared_ptr<Writer> Sink::NoticeWriter() {
  // shared_from_this needs a sink that is owned by a shared pointer, as NewSink makes it; on any
  // other it throws.
  return std::make_shared<NoticeWriterImpl>(shared_from_this());
}

std::shared_ptr<Sink> NewSink(std::shared_ptr<Writer> console) {
  return std::make_shared<Sink>(std::move(console));
}

Logger NewNotice(const std::shared_ptr<Sink>& sink) {
  return New(sink->NoticeWriter());
}

Result<Level> ParseLevel(std::string_view raw) {
  const std::string t = text::to_lower(text::trim_space(raw));
  // Blank counts as info, which also makes it the level when LevelFromEnv finds the variable
  // unset.
  if (t.empty() || t == "info") return logging::kInfo;
  if (t == "debug") return logging::kDebug;
  if (t == "warn" || t == "warning") return logging::kWarn;
  if (t == "error") return logging::kError;
  return failf("unknown log level {} (debug, info, warn, error)", text::quote(raw));
}

Result<Level> LevelFromEnv() {
  const char* v = std::getenv("TESSARUNE_LOG_LEVEL");
  // getenv gives null for an unset variable, from which a string_view must not be built.
  return ParseLevel(v ? v : "");
}

std::string LevelName(Level level) {
  if (level < 0) return "debug";
  if (level < 4) return "info";
  if (level < 8) return "warn";
  return "error";
}

Context WithRunID(const Context& ctx, std::string id) {
  // An empty id does not clear one set further out; the context keeps it.
  if (id.empty()) return ctx;
  return ctx.with_value(kRunIDKey, std::move(id));
}

std::string RunID(const Context& ctx) {
  const std::string* id = ctx.value(kRunIDKey);
  return id ? *id : std::string();
}

std::string Prefix(const Context& ctx) {
  const std::string id = RunID(ctx);
  // The trailing space lets callers put the prefix straight before their text, and without an id
  // the text stays as it is.
  return id.empty() ? std::string() : "[run=" + id + "] ";
}

}  // namespace tessarune::obs
