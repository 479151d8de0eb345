/*
 * Runs a content search by starting ripgrep with JSON output and turning its lines into GrepMatch
 * values. grep_raw picks the engine; grep_ripgrep starts the child, drains its standard error on a
 * second thread while the calling thread reads standard output, and ranks the possible outcomes at
 * the end. Two contexts derived from the caller's carry the limits: budget_ctx adds the time
 * budget, and run_ctx adds a stop that this code can trigger itself. Keeping them apart lets the
 * end of the function tell a caller's cancel, a spent budget and its own early stop from one
 * another.
 */
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fsx/fsx.h"
#include "fsx/internal.h"
#include "process/process.h"

namespace tessarune::fsx {

using framework::GrepMatch;

namespace {

// In bytes, 1,048,576. It bounds both one JSON line and the unfinished tail kept between reads, so
// output without a newline cannot make pending grow without limit.
constexpr size_t kMaxRgLine = 1 << 20;

std::vector<std::string> rg_args(const std::string& rg, const framework::GrepRequest& req,
                                 const std::string& root) {
  std::vector<std::string> args{rg, "--json"};
  if (req.case_insensitive) args.push_back("-i");
  if (req.multiline) {
    args.push_back("-U");
    args.push_back("--multiline-dotall");
  }
  // Joined to their option, values that begin with "-" are never read as options themselves.
  if (!req.file_type.empty()) {
    args.push_back("--type=" + req.file_type);
  } else if (!req.glob.empty()) {
    // Reached only without a file type: when a request has both, the type wins and the glob is
    // ignored.
    args.push_back("--glob=" + req.glob);
  }
  if (req.after > 0) {
    args.push_back("-A");
    args.push_back(std::to_string(req.after));
  }
  if (req.before > 0) {
    args.push_back("-B");
    args.push_back(std::to_string(req.before));
  }
  // Ends the options, so a pattern such as "-v" is searched for and not read as a flag.
  args.push_back("--");
  args.push_back(req.pattern);
  args.push_back(root);
  return args;
}

// A "match" or "context" line of ripgrep's JSON output as a match; nullopt for anything else.
std::optional<GrepMatch> rg_match(std::string_view line) {
  // With exceptions switched off, a malformed line gives a discarded value, which is no object, so
  // the next check drops it.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string() || (*type != "match" && *type != "context")) return std::nullopt;
  const auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  // Gives "" when the key, its object or its "text" string is absent, so an incomplete line still
  // yields a match with empty fields.
  auto text_of = [&](const char* key) -> std::string {
    const auto o = data->find(key);
    if (o == data->end() || !o->is_object()) return "";
    const auto t = o->find("text");
    return t != o->end() && t->is_string() ? t->get<std::string>() : "";
  };
  GrepMatch m{.content = text_of("lines"), .path = text_of("path")};
  const auto no = data->find("line_number");
  if (no != data->end() && no->is_number_integer()) m.line = no->get<int>();
  while (m.content.ends_with('\n')) m.content.pop_back();
  return m;
}

}  // namespace

Result<std::vector<GrepMatch>> Local::grep_raw(const Context& ctx, const framework::GrepRequest& req) const {
  if (req.pattern.empty()) return failf("pattern is required");
  if (rg_path_.empty()) return grep_builtin(ctx, req);
  return grep_ripgrep(ctx, req);
}

Result<std::vector<GrepMatch>> Local::grep_ripgrep(const Context& ctx,
                                                   const framework::GrepRequest& req) const {
  const std::string root = resolve(ctx, req.path);
  auto [budget_ctx, cancel_budget] = with_timeout(ctx, walk_budget_);
  auto [run_ctx, stop] = with_cancel(budget_ctx);
  process::Spec spec{.argv = rg_args(rg_path_, req, root), .dir = base(ctx), .in = process::Stdio::null};
  auto child = process::Child::start(spec);
  if (!child) {
    if (as<process::PipeFailure>(child.error()) != nullptr) {
      return fail(wrap("failed to read ripgrep output", child.error()));
    }
    // rg went away since New looked for it: this one call searches without it.
    if (errno_of(child.error()) == ENOENT) return grep_builtin(budget_ctx, req);
    return fail(wrap("failed to execute ripgrep", child.error()));
  }

  // Written by err_task; it may be read only after the join below.
  StderrResult err;
  std::thread err_task;
  try {
    // A full standard-error pipe would block ripgrep while this thread waits for standard output,
    // so both are drained at the same time. The lambda holds err and child by reference, so every
    // path from here on must reach the join.
    err_task = std::thread(
        [&, c = run_ctx] { err = collect_stderr(**child, c, std::numeric_limits<size_t>::max()); });
  } catch (const std::system_error& e) {
    return failf("failed to execute ripgrep: {}", e.what());  // the child is killed and reaped on the way out
  }
  std::vector<GrepMatch> matches;
  std::optional<Error> read_error;
  bool early = false;
  std::string pending;
  while (!early) {
    auto chunk = (*child)->read(process::Child::Pipe::out, run_ctx);
    if (!chunk) {
      // A read that fails because run_ctx ended is not recorded; the context checks after the join
      // name the cause.
      if (!run_ctx.done()) read_error = chunk.error();
      break;
    }
    const bool eof = chunk->empty();
    pending += *chunk;
    size_t start = 0;
    // Handles the complete lines in pending, and at the end of output also a last line without a
    // newline. With pending "ab\ncd", start moves from 0 to 3 and "cd" waits for the next chunk.
    for (size_t nl = pending.find('\n');
         !early && (nl != std::string::npos || (eof && start < pending.size()));
         nl = pending.find('\n', start)) {
      const size_t end = nl == std::string::npos ? pending.size() : nl;
      if (end - start > kMaxRgLine) {
        early = true;
        break;
      }
      if (auto m = rg_match(std::string_view(pending).substr(start, end - start))) {
        matches.push_back(std::move(*m));
        // Context lines count toward the cap as well, since rg_match returns them like matches.
        early = matches.size() == kMaxResults;
      }
      start = end + 1;
    }
    pending.erase(0, std::min(start, pending.size()));
    if (pending.size() > kMaxRgLine) early = true;
    if (eof) break;
  }
  if (early || read_error) stop();  // kills ripgrep at once: nobody reads its output any more
  auto status = (*child)->wait(run_ctx);
  err_task.join();

  // The caller's own end is tested first: budget_ctx derives from ctx, so it is done too, and the
  // budget would get the blame.
  if (ctx.done()) return fail(context_error(ctx));
  if (budget_ctx.done()) {
    return failf("the search hit its {} budget; narrow the path or the pattern",
                 text::format_duration(walk_budget_));
  }
  if (read_error) return fail(wrap("failed to read ripgrep output", *read_error));
  if (early) {
    if (!matches.empty()) {
      matches.back().content +=
          fmt::format("\n{}{} matches is the cap; narrow the pattern or the path", kNotice, kMaxResults);
    }
    return matches;
  }
  // Looked at only after the early return, because a ripgrep that was stopped on purpose need not
  // have a normal exit status.
  if (!status) return fail(wrap("failed to execute ripgrep", status.error()));
  // ripgrep exits with 1 when nothing matched, which is an empty result and no error.
  if (status->exited() && status->code == 1) return std::vector<GrepMatch>{};
  if (!status->exited() || status->code != 0) {
    return failf("ripgrep failed with exit code {}: {}", status->exited() ? status->code : -1, err.text);
  }
  return matches;
}

}  // namespace tessarune::fsx
