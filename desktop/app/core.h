// Inside the app package: the application's state and its operations, one instance per process,
// shared by the main path, the start-up task, the tray rows' watcher threads and the update task.
// Those threads may outlive Run (the tray does not wait for a handler that still runs), so each
// holds the Core it works on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/app/app.h"
#include "desktop/binary/binary.h"
#include "desktop/config/config.h"
#include "desktop/i18n/i18n.h"
#include "desktop/lock/lock.h"
#include "desktop/logging/logging.h"
#include "desktop/paths/paths.h"
#include "desktop/proc/supervisor.h"
#include "desktop/release/release.h"
#include "desktop/tray/tray.h"

namespace tessarune::desktop::app {

// What the application shows of itself: the tray in the program.
class View {
 public:
  virtual ~View() = default;
  virtual void SetState(tray::State state) = 0;
  virtual void SetUpdateStatus(i18n::Key key, std::vector<i18n::Arg> args) = 0;
  virtual void SetLanguage(const i18n::Catalog& cat) = 0;
  virtual void RefreshVersions() = 0;
  virtual void Quit() = 0;
};

// How long a run of the server program's "version" may take.
inline constexpr Duration kVersionLimit = std::chrono::seconds(10);
// The grace the watchdog gives the server once the desktop is gone.
inline constexpr Duration kWatchdogGrace = std::chrono::seconds(5);
inline constexpr int kStartAttempts = 3;

// The instance lock's record of this process, with the server's port (0 before a start).
lock::Info instanceRecord(int port);

struct App::Core : std::enable_shared_from_this<Core> {
  static Result<std::shared_ptr<Core>> New(Options opts);

  // Fixed at creation.
  paths::Paths paths;
  std::string program;  // started again for the window and the watchdog
  release::Client releases;
  binary::Installer installer;

  // Set by open, before any other thread runs.
  logging::Logger log;
  Context ctx;  // the run context
  CancelFunc cancelRun;

  mutable std::mutex mu;  // guards what follows
  config::Config cfg = config::Default();
  const i18n::Catalog* cat = &i18n::For(i18n::kChinese);
  std::shared_ptr<View> view;  // absent: nothing is shown
  std::shared_ptr<proc::Supervisor> sup;
  std::string bin, base, configRoot;
  int port = 0;  // never reset
  bool busy = false;
  // What the tray says of the server when no start, check or install is under way:
  // status.running, status.failed, or status.stopped with how the server ended.
  std::string serviceStatus = "status.starting", serviceDetail;

  std::mutex showMu;  // orders the reading and showing of the service state

  std::once_flag quitOnce;

  // Run, in its parts.
  Result<void> run(const Context& given);
  // Makes the run context under given, the launcher's directories and log, and loads the
  // settings and the language.
  Result<void> open(const Context& given);
  Result<void> serve(const Context& given, lock::Lock instance);
  void handoff();
  tray::Handlers handlers();

  // The start path.
  void startup();
  Result<void> startService(const Context& c);
  Result<std::string> resolveBinary() const;
  std::string resolveBase() const;
  Result<void> ensureConfigTree(const Context& c);
  Result<void> spawnAndWait(const Context& c);
  void restart();
  // The end of a start or restart: the running state and the window, or the failure logged and,
  // unless the desktop is quitting, shown.
  void settle(const Result<void>& started, std::string_view verb);
  void stopService();
  void quit();
  // Tells the user when the server of s ends without being stopped.
  void watchService(const std::shared_ptr<proc::Supervisor>& s);
  void serviceEnded(const proc::Supervisor& s);
  // Records the service state; showService shows the one recorded, the address only while running.
  void markService(std::string_view status, std::string detail = "");
  void showService();
  // The address while a server runs; "" otherwise.
  std::string servingAddr() const;

  // The window.
  void openUI();
  bool wakeWindow();
  // True when pid is alive and runs our program in its window mode: a .ui.lock left by a window
  // that was killed may name a pid that another process has since.
  bool isWindowProcess(int pid) const;

  // Updates and versions.
  std::pair<std::string, std::string> versions();
  std::string runningVersion();
  void checkUpdate();
  void updateTessarune(const Context& c);
  void checkForUpdate(const Context& c);
  // The question for a newer release (or one that cannot be compared) and, on yes, the install.
  void offerUpdate(const Context& c, const std::string& tag, const std::string& running);
  Result<void> installTessarune(const Context& c, const std::string& tag);
  // After the old server was stopped for an install that failed (what, with its cause why): the
  // previous program, put back when replaced is given, is started again. The error to show says
  // whether it runs.
  Error restorePrevious(const Context& c, binary::Replaced* replaced, std::string_view what,
                        const Error& why);
  // The trimmed standard output of "<program> version", run for at most kVersionLimit.
  Result<std::string> versionOf(const std::string& program) const;

  // Rows and settings.
  void setLanguage(const i18n::Lang& to);
  void openDir(const std::string& dir);
  void openProject();

  // Small helpers.
  bool beginBusy();
  void endBusy();
  void setPort(int p);
  int Port() const;
  std::string addr() const;  // "127.0.0.1:<port>"; "" while the port is 0
  std::string url() const;   // "http://127.0.0.1:<port>/"; "" while the port is 0
  const i18n::Catalog& catalog() const;
  std::shared_ptr<View> currentView() const;
  void setState(std::string_view status, std::string address, std::string detail = "");
  void setUpdateStatus(std::string_view key, std::vector<i18n::Arg> args = {});
  void showError(const Error& err) const;
  // Whether a failed start is for the user: not once the desktop is quitting.
  bool reportable() const { return !ctx.done(); }
};

}  // namespace tessarune::desktop::app
