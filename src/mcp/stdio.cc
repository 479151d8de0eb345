/*
 * Runs a server as a child process and exchanges messages with it, one per line, over its standard
 * input and output. start makes the child and two threads: one turns output lines into messages
 * for the handlers, the other moves standard error into the debug log. send writes on the caller's
 * thread. All of them share one Proc, whose mu guards the exit status and the closing flag, while
 * write_mu_ keeps written lines whole. close marks the teardown, kills the child, joins the
 * readers and then frees the child, in that order.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "mcp/mcp.h"
#include "mcp/noise.h"

namespace tessarune::mcp {
namespace {

// One message per line; a line this long means the server is broken, not chatty.
constexpr size_t kMaxLine = 32 << 20;
constexpr size_t kMaxStderrLine = 4096;
// How long a reader that met the end of the output waits for the exit status, for the error text.
constexpr auto kExitWait = std::chrono::seconds(2);

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories can carry the execute bit too, so the file type is tested along with the access
  // right.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::map<std::string, std::string> env_map(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& kv : env) {
    const size_t eq = kv.find('=');
    // The first '=' splits, so "A=1=2" maps A to "1=2"; an entry without '=' or with nothing
    // before it is dropped.
    if (eq == std::string::npos || eq == 0) continue;
    out[kv.substr(0, eq)] = kv.substr(eq + 1);  // a later entry wins
  }
  return out;
}

// Splits complete lines off buf and hands each (without its line end) to fn.
template <class Fn>
void take_lines(std::string& buf, Fn&& fn) {
  // The views handed to fn point into buf, so fn must not change buf or keep them. With "a\r\nb"
  // in buf, fn gets "a" and "b" stays for the next chunk to complete.
  size_t start = 0;
  for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    start = nl + 1;
  }
  buf.erase(0, start);
}

}  // namespace

Result<std::string> look_path(const std::string& command) {
  if (command.empty()) return failf("no command given");
  if (command.find('/') != std::string::npos) {
    if (is_executable_file(command)) return command;
    return fail(Error::from_errno(errno != 0 ? errno : ENOENT));
  }
  // This is the PATH of our own process; the environment meant for the child plays no part in the
  // search.
  const char* path_env = std::getenv("PATH");
  std::string relative_match;
  const std::string_view path_list = path_env != nullptr ? path_env : "";
  for (const auto& dir : path_list.empty() ? std::vector<std::string>{} : text::split(path_list, ":")) {
    // An empty entry inside the list, as in "/bin::/usr/bin", means the current directory by Unix
    // custom. An unset or wholly empty PATH gives no entries at all.
    const std::string d = dir.empty() ? "." : dir;
    const std::string candidate = d + "/" + command;
    if (!is_executable_file(candidate)) continue;
    // A relative entry resolves against whatever directory we run in: never trust it.
    if (d.front() != '/') {
      // Remembered for the error text while the search goes on. With PATH "bin:/usr/bin" and
      // command "srv", /usr/bin/srv is returned if it exists; otherwise the error names "bin/srv".
      if (relative_match.empty()) relative_match = candidate;
      continue;
    }
    return candidate;
  }
  if (!relative_match.empty()) {
    return failf("found only relative to the current directory, as {}; refusing to run it",
                 text::quote(relative_match));
  }
  return failf("executable file not found in PATH");
}

Result<std::unique_ptr<process::Child>> spawn_child(const Context& ctx, const std::string& command,
                                                    const std::vector<std::string>& env,
                                                    const std::vector<std::string>& args) {
  if (ctx.done()) return fail(context_error(ctx));
  process::Spec spec;
  spec.argv.push_back(TRY(look_path(command)));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env_map(env);
  return process::Child::start(spec);
}

// Held by shared_ptr because the callback that start registers on its context needs it as well as
// the transport.
struct StdioTransport::Proc {
  std::mutex mu;
  std::unique_ptr<process::Child> child;
  std::optional<process::ExitStatus> status;
  bool closing = false;
  Context life;
  CancelFunc stop;
  DoneRegistration bound;
  std::thread out_reader, err_reader;

  // Under mu: notes the exit status once the child has ended.
  bool ended_locked() {
    if (!status && child) status = child->try_wait();
    return status.has_value();
  }

  // The exit check and the signal happen under one lock, so no other method can collect the status
  // in between and leave us signalling a pid the system may have reused. The negative pid
  // addresses the child's process group; the plain pid is the fallback when that fails. A child
  // already gone counts as success.
  Result<void> kill() {
    std::lock_guard lock(mu);
    if (!child || ended_locked()) return ok();
    const pid_t pid = child->pid();
    if (::kill(-pid, SIGKILL) == 0 || ::kill(pid, SIGKILL) == 0) return ok();
    return fail(Error::from_errno(errno));
  }

  // Polls every 10 ms for up to kExitWait and releases mu between polls, so kill, send and pid are
  // not held up. Cancelling life ends the sleep, so close does not have to sit out the two
  // seconds.
  std::optional<process::ExitStatus> wait_exit() {
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (ended_locked()) return status;
      }
      if (std::chrono::steady_clock::now() >= until || !life.sleep(std::chrono::milliseconds(10))) {
        return std::nullopt;
      }
    }
  }

  bool is_closing() {
    std::lock_guard lock(mu);
    return closing;
  }
};

StdioTransport::StdioTransport(std::string command, std::vector<std::string> env,
                               std::vector<std::string> args, StdioOptions opts)
    : command_(std::move(command)), env_(std::move(env)), args_(std::move(args)), opts_(std::move(opts)) {}

// Destroying a std::thread that is still joinable ends the program, so the readers must be joined
// here if nobody called close.
StdioTransport::~StdioTransport() {
  (void)close();
}

Result<void> StdioTransport::start(const Context& ctx, Handlers handlers) {
  if (proc_) return failf("the transport is already started");
  const ChildFactory& factory = opts_.factory ? opts_.factory : ChildFactory(spawn_child);
  auto child = TRY(factory(ctx, command_, env_, args_));
  if (!child) return failf("the child factory made no child");
  auto proc = std::make_shared<Proc>();
  proc->child = std::move(child);
  // life hangs off a fresh context, not ctx: when ctx ends, the child is killed and the readers
  // finish through the end of its output, not through a cancelled read.
  std::tie(proc->life, proc->stop) = with_cancel(Context());
  // Set before the threads start, because both readers reach the child through proc_. It stays set
  // after close, so a transport can be started once.
  proc_ = proc;
  proc->out_reader = std::thread([this, handlers = std::move(handlers)] { read_stdout(handlers); });
  proc->err_reader = std::thread([this] { drain_stderr(); });
  // The child lives in ctx: when it ends, the child dies.
  proc->bound = ctx.on_done([proc] { (void)proc->kill(); });
  return ok();
}

void StdioTransport::read_stdout(Handlers handlers) {
  // The plain pointer stays valid for the whole loop because close joins this thread before it
  // moves the child out.
  process::Child* child = proc_->child.get();
  std::string buf;
  std::optional<Error> failure;
  NoiseLog noise(opts_.log);
  while (true) {
    auto chunk = child->read(process::Child::Pipe::out, proc_->life);
    if (!chunk) {
      // A read that failed because close cancelled life is no error of the server.
      if (!proc_->life.done()) failure = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    buf += *chunk;
    take_lines(buf, [&](std::string_view line) {
      if (text::trim_space(line).empty()) return;
      auto msg = json::parse_ordered(line);
      if (!msg) {
        noise.line(line);
        if (auto answer = unreadable_answer(line, msg.error())) handlers.message(std::move(*answer));
        return;
      }
      handlers.message(std::move(*msg));
    });
    // Complete lines have already left buf, so this measures one unfinished line.
    if (buf.size() > kMaxLine) {
      failure = errorf("a message from the server exceeds {} bytes", kMaxLine);
      (void)proc_->kill();
      break;
    }
  }
  noise.flush();
  // A teardown we asked for is not reported through handlers.closed.
  if (proc_->is_closing()) {
    opts_.log.debug("stdio reader stopped on teardown");
    return;
  }
  if (failure) opts_.log.error("Error reading from stdout", {{"err", *failure}});
  auto status = proc_->wait_exit();
  Error why =
      status ? errorf("the server exited ({})", status->text()) : errorf("the server closed its output");
  if (failure) why = Error::with_cause(fmt::format("{}: {}", why.message(), failure->message()), *failure);
  handlers.closed(why);
}

void StdioTransport::drain_stderr() {
  process::Child* child = proc_->child.get();
  std::string buf;
  auto emit = [&](std::string_view line) {
    if (!line.empty()) opts_.log.debug("server stderr", {{"pid", child->pid()}, {"line", std::string(line)}});
  };
  while (true) {
    auto chunk = child->read(process::Child::Pipe::err, proc_->life);
    if (!chunk || chunk->empty()) break;
    buf += *chunk;
    take_lines(buf, emit);
    // Standard error is free text, so an overlong line is logged in pieces instead of ending the
    // connection.
    if (buf.size() > kMaxStderrLine) {
      emit(buf);
      buf.clear();
    }
  }
  emit(buf);
}

Result<void> StdioTransport::send(const Context& ctx, const std::string& message, const SendOptions&) {
  if (!proc_) return failf("the transport is not started");
  // Held until the write is over: lines from two senders cannot mix, and close cannot take the
  // child away meanwhile. Where both locks are needed, write_mu_ comes before mu, here and in
  // close.
  std::lock_guard lock(write_mu_);
  {
    std::lock_guard plock(proc_->mu);
    if (proc_->closing || !proc_->child) return fail(ErrClosed);
  }
  // Raw line breaks can only be white space between JSON tokens, so a blank keeps one message a line.
  std::string line = message;
  std::ranges::replace(line, '\n', ' ');
  std::ranges::replace(line, '\r', ' ');
  line += '\n';
  auto r = proc_->child->write_stdin(ctx, line);
  if (r) return ok();
  // The most telling cause wins: the caller's own cancellation, then the server's exit, then the
  // bare write error.
  if (ctx.done()) return fail(context_error(ctx));
  std::lock_guard plock(proc_->mu);
  if (proc_->ended_locked()) return failf("the server exited ({})", proc_->status->text());
  return fail(wrap("write to the server", r.error()));
}

Result<void> StdioTransport::kill() {
  if (!proc_) return ok();
  return proc_->kill();
}

std::optional<pid_t> StdioTransport::pid() const {
  if (!proc_) return std::nullopt;
  std::lock_guard lock(proc_->mu);
  if (!proc_->child || proc_->ended_locked()) return std::nullopt;
  return proc_->child->pid();
}

// Must not be called from a handler: those run on out_reader, and a thread cannot join itself. A
// second call returns at once, without waiting for the first to finish.
Result<void> StdioTransport::close() {
  if (!proc_) return ok();
  {
    std::lock_guard lock(proc_->mu);
    if (proc_->closing) return ok();
    proc_->closing = true;
  }
  auto killed = proc_->kill();
  // Cancels reads that the kill did not end, for instance when another process still holds the
  // pipe open.
  proc_->stop();
  for (std::thread* t : {&proc_->out_reader, &proc_->err_reader}) {
    if (t->joinable()) t->join();
  }
  // The callback holds a shared_ptr to this Proc, so leaving it registered would keep the Proc
  // alive.
  proc_->bound.reset();
  std::unique_ptr<process::Child> child;
  {
    // Waits for a send in progress. Afterwards child is null, which kill, pid and send all test
    // for; the child itself is destroyed outside the locks.
    std::lock_guard wlock(write_mu_);
    std::lock_guard lock(proc_->mu);
    child = std::move(proc_->child);
  }
  child.reset();  // reaps it
  return killed;
}

}  // namespace tessarune::mcp
