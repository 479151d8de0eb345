// The supervised server: one child at a time, started on a loopback port with a controlled
// environment in a process group of its own, its output copied into the launcher's log and read
// for its announcements, stopped as a whole group.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "desktop/logging/logging.h"
#include "desktop/output/output.h"
#include "process/process.h"

namespace tessarune::desktop::proc {

// The settings of one supervisor.
struct Options {
  std::string Bin;                     // the server program
  std::string Base;                    // the base directory, passed as the server's root
  std::string ConfigRoot;              // the configuration root (<Base>/configs in practice)
  std::vector<std::string> ExtraPath;  // directories put in front of PATH
  logging::Logger Log;                 // the launcher's log; absent: nothing is logged
};

// How long Stop waits after SIGTERM before SIGKILL, and after SIGKILL before it gives up waiting.
inline constexpr Duration kStopGrace = std::chrono::seconds(5);
inline constexpr Duration kKillWait = std::chrono::seconds(3);

// The environment (NAME=value entries) of a server process: ours in its order without
// TESSARUNE_CONFIG_ROOT, TESSARUNE_CONFIG_DIR, TESSARUNE_ROOT, PROJECT_ROOT, LISTEN_ADDR and PATH;
// then TESSARUNE_ROOT=<base> unless base is empty, TESSARUNE_LISTEN_ADDR=<listenAddr> unless that
// is empty, and always PATH= the extra directories followed by our PATH (when not empty), joined
// with ":". An inherited TESSARUNE_LISTEN_ADDR stays in the list: EnvMap lets the later one win.
std::vector<std::string> ChildEnv(const std::string& base, const std::string& listenAddr,
                                  const std::vector<std::string>& extraPath);

// An environment list as a child's environment: the last entry for a name wins; an entry without
// "=" is dropped.
std::map<std::string, std::string> EnvMap(const std::vector<std::string>& env);

// Runs the server: "<Bin> --tessarune-root <Base> --config-root <ConfigRoot>", standard input the
// null device, our working directory, the environment of ChildEnv. Each child has a thread of its
// own for its whole life, which starts it with SIGTERM as its parent-death signal (so the server
// ends at the latest with the launcher), copies its output and waits for its end. There is no
// restart: a child that ends is forgotten (Alive turns false, PID gives 0) and how it ended is kept
// (LastExit), so the application can tell the user. The application makes a new supervisor for
// every start attempt. All methods may be called from any thread.
class Supervisor {
 public:
  explicit Supervisor(Options opts) : opts_(std::move(opts)) {}
  // Stops a child that still runs and waits for its thread.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the server on 127.0.0.1:<port>; returns once the child runs (logging "proc: started
  // <Bin> on 127.0.0.1:<port>"). Fails with "proc: the server is already running" while a child is
  // recorded, or "proc: start <Bin>: <cause>". After the child has ended it may be called again.
  Result<void> Start(int port);

  // SIGTERM to the child's process group; SIGKILL after kStopGrace; gives up waiting kKillWait
  // later. Logs "proc: the server was stopped". Without a child it returns at once, silently.
  void Stop();

  // True while a child runs and its exit has not been collected.
  bool Alive() const;
  // The child's pid; 0 without one.
  int PID() const;
  // What the current (or last) child has announced; empty before the first start.
  output::Notice Notice() const;

  // How a child ended.
  struct Ended {
    process::ExitStatus Status;
    bool Stopped = false;  // Stop asked for it
  };
  // Closed once the current (or last) child has ended or failed to start.
  Signal Exited() const;
  // How the last child ended; nullopt while it runs, before the first start, and after a start
  // that failed.
  std::optional<Ended> LastExit() const;

 private:
  struct Launch;
  void supervise(Launch launch);

  const Options opts_;
  mutable std::mutex mu_;
  bool starting_ = false;                   // a child is being started
  bool stopping_ = false;                   // Stop was asked for the current child
  std::optional<Ended> last_exit_;          // how the last child ended
  std::shared_ptr<process::Child> child_;   // the running child
  std::shared_ptr<output::Reader> reader_;  // the current child's announcements
  Signal exited_;                           // closed once the current child ended or failed to start
  std::thread thread_;                      // the current (or last) child's thread
};

}  // namespace tessarune::desktop::proc
