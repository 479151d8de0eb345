#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "process/fork_exec.h"

extern char** environ;

namespace tessarune::process {
namespace {

// A pipe whose ends close themselves unless released.
struct Pipe2 {
  int r = -1, w = -1;
  ~Pipe2() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Result<void> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(wrap("pipe", Error::from_errno(errno)));
    r = fds[0];
    w = fds[1];
    return ok();
  }
  static int take(int& fd) { return std::exchange(fd, -1); }
};

// Wakes a poll when a context ends. The context's callback may still be running after the
// registration is undone (it runs outside the context's lock), so it shares the pipe: the pipe is
// closed by whichever lets go of it last, and the callback never writes to a descriptor that was
// closed and handed out again.
class Waker {
 public:
  explicit Waker(const Context& ctx) : pipe_(std::make_shared<Pipe2>()) {
    if (!pipe_->open()) return;
    (void)::fcntl(pipe_->w, F_SETFL, O_NONBLOCK);
    reg_ = ctx.on_done([pipe = pipe_] { (void)!::write(pipe->w, "x", 1); });
  }
  ~Waker() { reg_.reset(); }
  int fd() const { return pipe_->r; }

 private:
  std::shared_ptr<Pipe2> pipe_;
  DoneRegistration reg_;
};

// Waits until fd is ready for events or ctx ends; false when ctx ended.
bool wait_ready(int fd, short events, const Context& ctx) {
  if (ctx.done()) return false;
  // Most calls find the pipe ready: no waker is needed for them.
  pollfd now = {fd, events, 0};
  if (::poll(&now, 1, 0) > 0 && now.revents != 0) return true;
  Waker waker(ctx);
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    const int n = ::poll(p, waker.fd() >= 0 ? 2 : 1, waker.fd() >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) return true;  // let the caller's read or write report it
    if (ctx.done()) return false;
    if (n > 0 && p[0].revents != 0) return true;
  }
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

std::vector<std::string> env_strings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<void> add_stdio(posix_spawn_file_actions_t* fa, Stdio mode, int target, Pipe2& pipe,
                       bool child_reads) {
  switch (mode) {
    case Stdio::inherit:
      return ok();
    case Stdio::null:
      if (posix_spawn_file_actions_addopen(fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0) !=
          0) {
        return failf("spawn: /dev/null");
      }
      return ok();
    case Stdio::pipe:
      if (auto r = pipe.open(); !r)
        return fail(Error::typed(PipeFailure{target}, r.error().message(), r.error()));
      posix_spawn_file_actions_adddup2(fa, child_reads ? pipe.r : pipe.w, target);
      return ok();
  }
  return ok();
}

}  // namespace

std::string ExitStatus::text() const {
  if (exited()) return fmt::format("exit status {}", code);
  switch (signal) {
    case SIGKILL:
      return "signal: killed";
    case SIGTERM:
      return "signal: terminated";
    case SIGINT:
      return "signal: interrupt";
    default:
      return fmt::format("signal: {}", strsignal(signal));
  }
}

std::map<std::string, std::string> environ_map() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> look_path(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? std::optional(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  // A relative or empty entry would find programs by the working directory: never trusted.
  for (const std::string& dir : text::split(env ? env : "", ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string p = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
    if (executable(p)) return p;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Child>> Child::start(const Spec& spec) {
  if (spec.argv.empty()) return failf("spawn: no program given");
  fs::ignore_sigpipe();  // a child that closes its stdin makes our next write fail, not kill us
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  Pipe2 in, out, err;
  TRY(add_stdio(&fa, spec.in, 0, in, true));
  TRY(add_stdio(&fa, spec.out, 1, out, false));
  TRY(add_stdio(&fa, spec.err, 2, err, false));
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // The child gets its standard three and nothing else of ours, whatever was opened without
  // close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(&fa, 3) != 0) return failf("spawn: close descriptors");

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = spec.argv;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<std::string> envs = spec.env ? env_strings(*spec.env) : std::vector<std::string>{};
  std::vector<char*> c_env = c_strings(envs);
  char** child_env = spec.env ? c_env.data() : environ;

  pid_t pid = -1;
  const bool search = argv[0].find('/') == std::string::npos;
  const detail::ChildStdio stdio[3] = {{spec.in, in.r}, {spec.out, out.w}, {spec.err, err.w}};
  const int rc = spec.parent_death_signal != 0 ? detail::fork_exec(&pid, search, c_argv.data(), child_env,
                                                                   stdio, spec.dir, spec.parent_death_signal)
                 : search ? posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, c_argv.data(), child_env)
                          : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, c_argv.data(), child_env);
  if (rc != 0) return fail(wrapf(Error::from_errno(rc), "exec: {}", text::quote(argv[0])));

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->in_fd_ = Pipe2::take(in.w);
  child->out_fd_ = Pipe2::take(out.r);
  child->err_fd_ = Pipe2::take(err.r);
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child->kept_ = spec.kept;
  if (!spec.group_record.empty()) {
    child->record_dir_ = spec.group_record;
    child->recorded_ = record_group(spec.group_record, pid);
  }
  return child;
}

Child::~Child() {
  if (!status_ && kept_) {
    detail::reap_detached(pid_);
  } else if (!status_) {
    kill_group();
    reap_blocking();
  }
  if (recorded_) forget_group(record_dir_, *recorded_);
  for (int fd : {in_fd_, out_fd_, err_fd_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> Child::write_stdin(const Context& ctx, std::string_view data) {
  if (in_fd_ < 0) return failf("write to child: stdin is closed");
  while (!data.empty()) {
    if (!wait_ready(in_fd_, POLLOUT, ctx)) return fail(context_error(ctx));
    const ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(wrap("write to child", Error::from_errno(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(std::exchange(in_fd_, -1));
}

size_t Child::available(Pipe which) const {
  const int fd = pipe_fd(which);
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

Result<std::string> Child::read(Pipe which, const Context& ctx, size_t max) {
  const int fd = pipe_fd(which);
  if (fd < 0) return std::string();
  if (!wait_ready(fd, POLLIN, ctx)) return fail(context_error(ctx));
  std::string buf(max, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap("read from child", Error::from_errno(errno)));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

void Child::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return;
  // The child leads its own group; a negative pid reaches every member, grandchildren included.
  if (::kill(-pid_, sig) != 0) (void)::kill(pid_, sig);
}

void Child::reap_blocking() {
  std::lock_guard lock(mu_);
  if (status_) return;
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0) {
    if (errno != EINTR) {
      status_ = ExitStatus{};
      return;
    }
  }
  status_ = decode(ws);
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int ws = 0;
  const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) status_ = decode(ws);
  return status_;
}

Result<ExitStatus> Child::wait(const Context& ctx) {
  if (status_) return *status_;
  if (pidfd_ >= 0) {
    if (!wait_ready(pidfd_, POLLIN, ctx)) {
      kill_group();
      reap_blocking();
      return fail(context_error(ctx));
    }
    reap_blocking();
    return *status_;
  }
  // No pidfd (old kernel): poll the status.
  while (!try_wait()) {
    if (!ctx.sleep(std::chrono::milliseconds(10))) {
      kill_group();
      reap_blocking();
      return fail(context_error(ctx));
    }
  }
  return *status_;
}

namespace {

Spec piped(const Spec& spec, std::string_view input) {
  Spec s = spec;
  s.in = input.empty() ? Stdio::null : Stdio::pipe;
  s.out = Stdio::pipe;
  s.err = Stdio::pipe;
  return s;
}

// Feeds input, reads both outputs to their end and waits for the child, every step under io.
Result<Output> collect(Child& child, const Context& io, std::string_view input, size_t max) {
  Output result;
  // Each reader keeps its own failure: the two run at once.
  auto drain = [&](Child::Pipe which, std::string* into) -> std::optional<Error> {
    while (true) {
      auto chunk = child.read(which, io);
      if (!chunk) return chunk.error();
      if (chunk->empty()) return std::nullopt;
      if (into->size() < max) into->append(chunk->substr(0, max - into->size()));
    }
  };
  std::optional<Error> err_failure;
  std::thread err_reader([&] { err_failure = drain(Child::Pipe::err, &result.err); });
  if (!input.empty()) {
    auto w = child.write_stdin(io, input);
    child.close_stdin();
    (void)w;  // a child that exits without reading its input is not an error here
  }
  std::optional<Error> failure = drain(Child::Pipe::out, &result.out);
  err_reader.join();
  if (!failure) failure = std::move(err_failure);
  auto status = child.wait(io);
  if (!status) return fail(status.error());
  if (failure && io.done()) return fail(*failure);
  result.status = *status;
  return result;
}

}  // namespace

Result<Output> run(const Context& ctx, const Spec& spec, std::string_view input, size_t max) {
  auto child = TRY(Child::start(piped(spec, input)));
  return collect(*child, ctx, input, max);
}

Result<Output> run_to_exit(const Context& ctx, const Spec& spec, std::string_view input, size_t max) {
  auto child = TRY(Child::start(piped(spec, input)));
  // Killing the group ends the child and closes its pipes, so the reads and the wait below end too.
  const DoneRegistration kill = ctx.on_done([c = child.get()] { c->kill_group(); });
  return collect(*child, Context(), input, max);
}

}  // namespace tessarune::process
