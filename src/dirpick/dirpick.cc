/*
 * Asks the user for a directory by running a desktop folder chooser as a child process and reading
 * the path it prints. pick drives the sequence: it settles the folder to open at, takes the first
 * chooser the lookup finds, and runs it under a deadline. The result is sorted into a cleaned
 * path, ErrNoDirectory for a dismissed dialog, or an error with a reason. Lookup and runner are
 * passed in; execRunner is the runner that starts real processes.
 */
#include "dirpick/dirpick.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "process/process.h"

namespace tessarune::dirpick {

const Error ErrNoDirectory("no directory was chosen");
const Error ErrNoChooser("this machine has no folder chooser");

namespace {

constexpr std::string_view kTitle = "Choose the project directory";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// A name=value entry split at its first "="; an entry without one sets an empty value.
std::pair<std::string, std::string> envEntry(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {std::string(entry), ""};
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

}  // namespace

std::string usableStart(std::string_view start) {
  std::string dir(text::trim_space(start));
  // A blank start, or one that is not a directory, gives way to HOME. Without HOME the given text
  // is kept, even if no such directory exists.
  if (dir.empty() || !fs::is_dir(dir)) {
    if (std::string home = homeDir(); !home.empty()) dir = std::move(home);
  }
  if (dir.empty()) return dir;
  // A relative folder such as "-x" would reach kdialog as an option.
  auto abs = fs::absolute(dir);
  return abs ? std::move(*abs) : dir;
}

std::vector<spec> candidatesFor(std::string_view start) {
  const std::string dir(start);
  // Order is preference: kdialog is used only when the lookup finds no zenity.
  return {
      spec{.program = "zenity",
           .args = {"--file-selection", "--directory", "--title=" + std::string(kTitle), "--filename=" + dir},
           .cancelCode = 1},
      spec{.program = "kdialog",
           .args = {"--getexistingdirectory", dir, "--title", std::string(kTitle)},
           .cancelCode = 1},
  };
}

Result<spec> choose(std::string_view start, const Lookup& lookup) {
  for (spec& c : candidatesFor(start)) {
    if (auto found = lookup(c.program)) {
      c.program = std::move(*found);
      return std::move(c);
    }
  }
  return fail(ErrNoChooser);
}

std::string reason(std::string_view out, std::string_view err, int code) {
  if (const std::string_view e = text::trim_space(err); !e.empty()) return std::string(e);
  if (const std::string_view o = text::trim_space(out); !o.empty()) return std::string(o);
  return "exit status " + std::to_string(code);
}

Result<RunResult> execRunner(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args, const std::vector<std::string>& env) {
  process::Spec s{.argv = {program}};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  if (!env.empty()) {
    // Entries are laid over this process's own environment, and a repeated name takes its last
    // value.
    s.env = process::environ_map();
    for (const std::string& entry : env) {
      auto [name, value] = envEntry(entry);
      (*s.env)[std::move(name)] = std::move(value);
    }
  }
  const process::Output done = TRY(process::run_to_exit(ctx, s));
  // A child that did not exit by itself, such as one killed by a signal, reports -1, which matches
  // neither success nor the cancel code 1.
  return RunResult{done.out, done.err, done.status.exited() ? done.status.code : -1};
}

Result<std::string> pick(const Context& ctx, std::string_view start, const Runner& runner,
                         const Lookup& lookup, Duration limit) {
  const spec chooser = TRY(choose(usableStart(start), lookup));
  const auto until = Context::Clock::now() + limit;
  const auto [limited, cancel] = with_deadline(ctx, until);
  auto ran = runner(limited, chooser.program, chooser.args, chooser.env);
  cancel();
  if (!ran) {
    // The clock tells a timeout from other runner errors; a caller that cancels before the limit
    // gets the runner's own error.
    if (Context::Clock::now() >= until) return failf("the folder chooser stayed open and was given up on");
    return fail(ran.error());
  }
  std::string_view out = ran->out;
  if (out.starts_with(kByteOrderMark)) out.remove_prefix(kByteOrderMark.size());
  out = text::trim_space(out);
  if (ran->code == 0) {
    // Exit 0 with nothing printed also counts as no choice, so an empty path is never cleaned and
    // returned.
    if (out.empty()) return fail(ErrNoDirectory);
    return path::clean(out);
  }
  // The cancel code alone is not enough: exit 1 with a message on standard error is reported as a
  // failure with that message.
  if (chooser.cancelCode != 0 && ran->code == chooser.cancelCode && text::trim_space(ran->err).empty()) {
    return fail(ErrNoDirectory);
  }
  return failf("the folder chooser failed: {}", reason(out, ran->err, ran->code));
}

}  // namespace tessarune::dirpick
