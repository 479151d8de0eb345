// Child processes: started in a process group of their own, with pipes, and always killed as a
// whole group and reaped.
//
// Every program the system runs (shell commands, MCP servers, ripgrep, chooser programs, the server
// under the launcher) goes through this one helper, so that the signal mask and the process group
// are right everywhere, and no child inherits a descriptor beyond 0, 1 and 2: not our sockets, not
// another child's pipes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "process/groups.h"

namespace tessarune::process {

enum class Stdio { inherit, null, pipe };

struct Spec {
  // argv[0] is looked up in PATH unless it holds a "/".
  std::vector<std::string> argv;
  // The whole environment of the child; nullopt inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  std::string dir;  // working directory; "" keeps ours
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // Sent to the child when this process ends, however it ends (kill -9 included); 0 for none. The
  // child is started from a thread that lives as long as the process, so the end of the thread
  // that asked for it does not send it. A child whose parent is gone before the signal could be
  // asked for gets it at once.
  int parent_death_signal = 0;
  // A directory where the child's process group is recorded (process/groups.h) from its start until
  // the group is gone, so that a later start can end what a killed program left running; "" for
  // none.
  std::string group_record;
  // A kept child outlives its handle: when the handle goes it is neither killed nor awaited, and a
  // detached waiter reaps it once it ends, so that it never lingers as a zombie. Its pipes close
  // with the handle: keep the handle while they are read.
  bool kept = false;
};

struct ExitStatus {
  int code = -1;   // the exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool exited() const { return signal == 0; }
  // "exit status 3" or "signal: killed".
  std::string text() const;
};

// Our environment as a map, for building a child's.
std::map<std::string, std::string> environ_map();

// The full path of the executable file that a name without "/" stands for: the first match in the
// absolute directories of PATH. A name holding a "/" is checked as it is. nullopt when none is found.
std::optional<std::string> look_path(std::string_view name);

// Carried by a start error (as<PipeFailure>) when the pipe for the child's fd (0, 1 or 2) could not
// be made, so callers can tell it from a program that did not start.
struct PipeFailure {
  int fd;
};

class Child {
 public:
  // Starts the child as the leader of a new process group, signal mask and dispositions reset.
  static Result<std::unique_ptr<Child>> start(const Spec& spec);

  // Kills the group and reaps the child if it is still running, unless the child is kept; drops
  // the group's record once the group is gone.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's stdin; fails when the child closed it or ctx ended.
  Result<void> write_stdin(const Context& ctx, std::string_view data);
  void close_stdin();

  enum class Pipe { out, err };
  // Up to max bytes from the pipe; an empty text at its end. Blocks until data, the end, or ctx.
  Result<std::string> read(Pipe which, const Context& ctx, size_t max = 65536);
  // Bytes waiting in the pipe right now (0 when none, at its end, or not piped).
  size_t available(Pipe which) const;

  // Sends sig to the whole process group (no effect once reaped). Safe while another thread waits:
  // the signal and the reap are serialised, so a reaped pid, which the system may hand to another
  // process, is never signalled.
  void signal_group(int sig);
  // SIGKILL to the group.
  void kill_group() { signal_group(9); }

  // Waits for the child to end. When ctx ends first, kills the group, reaps, and fails with ctx's
  // error. Returns the same status when called again.
  Result<ExitStatus> wait(const Context& ctx);
  // The status if the child has ended, without blocking.
  std::optional<ExitStatus> try_wait();

 private:
  Child() = default;
  int pipe_fd(Pipe which) const { return which == Pipe::out ? out_fd_ : err_fd_; }
  void reap_blocking();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  int pidfd_ = -1;
  bool kept_ = false;
  std::string record_dir_;
  std::optional<RecordedGroup> recorded_;
  std::mutex mu_;  // guards status_ and the reap against signal_group
  std::optional<ExitStatus> status_;
};

struct Output {
  ExitStatus status;
  std::string out, err;
};

// Runs a program to its end with input on stdin, collecting both outputs (each capped at max
// bytes; the rest is read and dropped). ctx ending kills the group.
Result<Output> run(const Context& ctx, const Spec& spec, std::string_view input = {}, size_t max = 16 << 20);
// As run, but ctx ending only kills the group: the run goes on to the child's end and answers its
// status (the signal) with the outputs it wrote before. Fails only when the program cannot start.
Result<Output> run_to_exit(const Context& ctx, const Spec& spec, std::string_view input = {},
                           size_t max = 16 << 20);

}  // namespace tessarune::process
