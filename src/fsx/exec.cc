#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "fsx/fsx.h"
#include "fsx/internal.h"
#include "process/process.h"

namespace tessarune::fsx {

using framework::ExecOutput;

namespace {

constexpr size_t kQueue = 100;
// A longer output line goes out in pieces of this size, so one huge line cannot end the command.
constexpr size_t kMaxLine = 64 << 10;
// Only the last part of standard error is kept: it is reported only when the command fails.
constexpr size_t kStderrKeep = 64 << 10;

Error panic_error(std::string_view info) {
  return errorf("panic error: {}, \nstack: {}", info, stack_trace());
}

// Keeps the last keep bytes of text, cut on a character boundary; returns the bytes dropped.
size_t keep_tail(std::string& text, size_t keep) {
  const std::string_view tail = tail_utf8(text, keep);
  const size_t dropped = text.size() - tail.size();
  text.erase(0, dropped);
  return dropped;
}

}  // namespace

StderrResult collect_stderr(process::Child& child, const Context& ctx, size_t keep) {
  StderrResult r;
  size_t dropped = 0;
  try {
    while (true) {
      auto chunk = child.read(process::Child::Pipe::err, ctx);
      if (!chunk) {
        if (!ctx.done()) r.error = wrap("failed to read stderr", chunk.error());
        break;
      }
      if (chunk->empty()) break;
      r.text += *chunk;
      if (r.text.size() / 2 > keep) dropped += keep_tail(r.text, keep);
    }
  } catch (const std::exception& e) {
    r.error = panic_error(e.what());
  } catch (...) {
    r.error = panic_error("unknown fault");
  }
  dropped += keep_tail(r.text, keep);
  if (dropped > 0)
    r.text = fmt::format("{}{} earlier bytes of standard error were dropped\n{}", kNotice, dropped, r.text);
  return r;
}

namespace {

class CommandStream {
 public:
  CommandStream(std::unique_ptr<process::Child> child, StreamWriter<ExecOutput> out, Context ctx)
      : child_(std::move(child)), out_(std::move(out)), ctx_(std::move(ctx)) {}

  void run() {
    try {
      stream();
    } catch (const std::exception& e) {
      finish_stderr(true);
      out_.send_error(panic_error(e.what()));
    } catch (...) {
      finish_stderr(true);
      out_.send_error(panic_error("unknown fault"));
    }
    // Leaving kills what is left of the group and reaps the shell.
  }

  // Ends the stream when the task cannot even be started.
  void abandon(Error err) { out_.send_error(std::move(err)); }

 private:
  void stream() {
    // Its own context: standard error is still read to its end after the call's context ended.
    auto [err_ctx, cancel_err] = with_cancel(Context());
    cancel_err_ = cancel_err;
    stderr_task_ = std::thread([this, c = err_ctx] {
      stderr_ = collect_stderr(*child_, c, kStderrKeep);
      stderr_done_.close();
    });

    std::string pending;
    while (true) {
      auto chunk = child_->read(process::Child::Pipe::out, ctx_, kMaxLine);
      if (!chunk) {
        if (ctx_.done()) {
          // Output still waiting means the command was printing when the context ended: that ends
          // with the context's error; a silent command ends with its killed exit below.
          if (child_->available(process::Child::Pipe::out) > 0) return cancelled();
          break;
        }
        finish_stderr(true);
        out_.send_error(wrap("error reading stdout", chunk.error()));
        return;
      }
      if (chunk->empty()) {
        if (!pending.empty() && !emit(pending + "\n")) return cancelled();
        break;
      }
      pending += *chunk;
      if (!emit_lines(pending)) return cancelled();
    }
    finish_stderr(false);
    if (stderr_.error) {
      out_.send_error(*stderr_.error);
      return;
    }
    auto status = child_->wait(ctx_);  // an ended context kills the group first
    const int code = status && status->exited() ? status->code : -1;
    if (code == 0) {
      if (!sent_) out_.send(ExecOutput{.output = "", .exit_code = 0});
      return;
    }
    if (stderr_.text.empty()) {
      out_.send_error(errorf("command exited with non-zero code {}", code));
    } else {
      out_.send_error(errorf("command exited with non-zero code {}: {}", code, stderr_.text));
    }
  }

  // Sends the complete lines of pending, and pieces of a line too long to wait for; false once the
  // context has ended.
  bool emit_lines(std::string& pending) {
    size_t start = 0;
    while (true) {
      const std::string_view rest = std::string_view(pending).substr(start);
      const size_t nl = rest.find('\n');
      if (nl != std::string_view::npos && nl <= kMaxLine) {
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!emit(std::string(line) + "\n")) return false;
        start += nl + 1;
        continue;
      }
      if ((nl == std::string_view::npos ? rest.size() : nl) <= kMaxLine) break;
      std::string_view piece = text::cut_utf8(rest, kMaxLine);
      if (piece.empty()) piece = rest.substr(0, kMaxLine);
      if (!emit(std::string(piece))) return false;
      start += piece.size();
    }
    pending.erase(0, start);
    return true;
  }

  bool emit(std::string text) {
    if (ctx_.done()) return false;
    sent_ = true;
    // A reader that left drops the item; an ended context is seen at the next line.
    (void)out_.send(ctx_, ExecOutput{.output = std::move(text)});
    return !ctx_.done();
  }

  void cancelled() {
    finish_stderr(true);
    out_.send_error(context_error(ctx_));
  }

  // Waits for the standard-error task, killing the group first when asked or when the context
  // ends. The group's death closes its pipes; a process that left the group may hold standard
  // error open, so it then gets a moment, not forever.
  void finish_stderr(bool kill) {
    if (!stderr_task_.joinable()) return;
    if (kill || !stderr_done_.wait(ctx_)) {
      child_->kill_group();
      if (!stderr_done_.wait_for(std::chrono::seconds(1))) cancel_err_();
    }
    stderr_task_.join();
  }

  std::unique_ptr<process::Child> child_;
  StreamWriter<ExecOutput> out_;
  Context ctx_;
  std::thread stderr_task_;
  Signal stderr_done_;
  CancelFunc cancel_err_;
  StderrResult stderr_;
  bool sent_ = false;
};

}  // namespace

Result<StreamReader<ExecOutput>> Local::execute_streaming(const Context& ctx,
                                                          const framework::ExecuteRequest& req) const {
  if (req.command.empty()) return failf("command is required");
  TRY(validate_command_(req.command));
  const std::string dir = base(ctx);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return failf("the directory this session works in does not exist: {}", dir);

  // The command dies with the server, kill -9 included; what it started in its group is ended by
  // the next start when the record outlives us.
  process::Spec spec{.argv = shell_,
                     .dir = dir,
                     .in = process::Stdio::null,
                     .parent_death_signal = SIGKILL,
                     .group_record = tool_groups_};
  spec.argv.push_back(req.command);
  if (!shell_path_dir_.empty()) {
    auto env = process::environ_map();
    env["PATH"] = shell_path_dir_ + ":" + env["PATH"];
    spec.env = std::move(env);
  }
  auto [reader, writer] = make_stream<ExecOutput>(kQueue);
  auto child = process::Child::start(spec);
  if (!child) {
    if (const auto* pipe = as<process::PipeFailure>(child.error())) {
      return fail(wrap(pipe->fd == 2 ? "failed to create stderr pipe" : "failed to create stdout pipe",
                       child.error()));
    }
    writer.send_error(wrap("failed to start command", child.error()));
    return std::move(reader);
  }
  auto task = std::make_shared<CommandStream>(std::move(*child), std::move(writer), ctx);
  try {
    std::thread([task] { task->run(); }).detach();
  } catch (const std::system_error& e) {
    task->abandon(errorf("failed to start command: {}", e.what()));
  }
  return std::move(reader);
}

}  // namespace tessarune::fsx
