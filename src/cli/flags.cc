/*
 * Turns an argument list into values written straight into the callers' own variables. Each
 * registration stores the default at once and files a record whose setter converts a word and
 * writes through the caller's pointer, so the parser needs no knowledge of value types. Parsing
 * then walks the arguments with one shared index, looks each name up in the map and runs its
 * setter. Flags set before an error keep their new values, since nothing is rolled back.
 */
#include "cli/flags.h"

#include <optional>

#include "base/text.h"

namespace tessarune::cli {

const Error ErrHelp("flag: help requested");

namespace {

// What a bad value is told with, after the flag's name.
const Error ErrParse("parse error");

// The match is exact, so "yes", "tRUE" and the empty word of "-x=" all give nullopt, which the
// switch's setter turns into ErrParse.
std::optional<bool> parse_bool(std::string_view word) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (word == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::add(std::string name, Flag flag) {
  // A second registration of a name replaces the first; the earlier variable then just keeps its
  // default.
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::string_var(std::string* dst, std::string name, std::string def, std::string usage) {
  *dst = def;
  add(std::move(name), {.usage = std::move(usage),
                        .kind = "string",
                        .default_text = def.empty() ? "" : text::quote(def),
                        .set = [dst](std::string_view v) -> Result<void> {
                          *dst = std::string(v);
                          return ok();
                        }});
}

void FlagSet::bool_var(bool* dst, std::string name, bool def, std::string usage) {
  *dst = def;
  add(std::move(name), {.usage = std::move(usage),
                        .kind = "",
                        .default_text = def ? "true" : "",
                        .set = [dst](std::string_view v) -> Result<void> {
                          const auto b = parse_bool(v);
                          if (!b) return fail(ErrParse);
                          *dst = *b;
                          return ok();
                        }});
}

void FlagSet::int_var(int64_t* dst, std::string name, int64_t def, std::string usage) {
  *dst = def;
  add(std::move(name), {.usage = std::move(usage),
                        .kind = "int",
                        .default_text = def == 0 ? "" : std::to_string(def),
                        .set = [dst](std::string_view v) -> Result<void> {
                          const auto n = text::parse_decimal(v);
                          if (!n) return fail(ErrParse);
                          *dst = *n;
                          return ok();
                        }});
}

void FlagSet::duration_var(Duration* dst, std::string name, Duration def, std::string usage) {
  *dst = def;
  add(std::move(name), {.usage = std::move(usage),
                        .kind = "duration",
                        .default_text = def == Duration::zero() ? "" : text::format_duration(def),
                        .set = [dst](std::string_view v) -> Result<void> {
                          auto d = text::parse_duration(v);
                          if (!d) return fail(ErrParse);
                          *dst = *d;
                          return ok();
                        }});
}

Result<void> FlagSet::parse(std::span<const std::string> arguments) {
  // The index is advanced by parse_one, so when the loop ends it marks the first argument not
  // consumed.
  size_t i = 0;
  Result<bool> more = true;
  while (more && *more && i < arguments.size()) more = parse_one(arguments, i);
  // The rest is stored before the error is checked, which keeps args() filled after a failure too.
  args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (!more) return fail(more.error());
  return ok();
}

Result<bool> FlagSet::parse_one(std::span<const std::string> arguments, size_t& i) {
  const std::string& arg = arguments[i];
  // The length test takes in both the empty argument and a lone "-", and lets the code below read
  // arg[1].
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg == "--") {
    ++i;
    return false;
  }
  // At most two dashes are removed: "--width=5" leaves "width=5", while "---x" leaves "-x" and is
  // refused below.
  std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: {}", arg);
  ++i;

  std::optional<std::string_view> value;
  // Only the first "=" splits, so "--url=a=b" gives the value "a=b". "--url=" gives a present but
  // empty value, which does not reach for the next argument.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "h" || name == "help") return fail(ErrHelp);
    return failf("flag provided but not defined: -{}", name);
  }
  const Flag& flag = it->second;
  // An empty kind marks a switch, which must be settled here, before the code that would consume
  // the next argument.
  if (flag.kind.empty()) {
    if (!value) value = "true";
    if (auto set = flag.set(*value); !set) {
      return fail(wrapf(set.error(), "invalid boolean value {} for -{}", text::quote(*value), name));
    }
    return true;
  }
  if (!value) {
    if (i == arguments.size()) return failf("flag needs an argument: -{}", name);
    // The next argument is taken whatever it looks like: "--width -5" hands "-5" to the setter,
    // and "--" would be taken as a value as well.
    value = arguments[i++];
  }
  if (auto set = flag.set(*value); !set) {
    return fail(wrapf(set.error(), "invalid value {} for flag -{}", text::quote(*value), name));
  }
  return true;
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  --" + name;
    if (!flag.kind.empty()) out += " " + flag.kind;
    out += "\n        " + flag.usage;
    if (!flag.default_text.empty()) out += " (default " + flag.default_text + ")";
    out += '\n';
  }
  return out;
}

}  // namespace tessarune::cli
