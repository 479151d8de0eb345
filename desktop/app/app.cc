/*
 * Takes the tray desktop from launch to quit. App is a thin shell over a shared Core: run opens
 * the context, log and settings, then takes the per-user lock, and either hands over to the
 * desktop holding it or serves. Serving publishes the view, starts the server on a detached thread
 * and blocks in the tray loop while rows call back into Core. The fields behind mu are copied out
 * under the lock, so slow work on disk, browser or view happens without it. Quitting goes through
 * one path that cancels the run context before stopping the server.
 */
#include "desktop/app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/core.h"
#include "desktop/browser/browser.h"
#include "desktop/dialog/dialog.h"
#include "desktop/proc/detached.h"

namespace tessarune::desktop::app {
namespace {

// The tray as the application's view.
class TrayView final : public View {
 public:
  explicit TrayView(std::shared_ptr<tray::Tray> tray) : tray_(std::move(tray)) {}
  void SetState(tray::State state) override { tray_->SetState(std::move(state)); }
  void SetUpdateStatus(i18n::Key key, std::vector<i18n::Arg> args) override {
    tray_->SetUpdateStatus(std::move(key), std::move(args));
  }
  void SetLanguage(const i18n::Catalog& cat) override { tray_->SetLanguage(cat); }
  void RefreshVersions() override { tray_->RefreshVersions(); }
  void Quit() override { tray_->Quit(); }

 private:
  // Shared with serve, which runs this same tray; a view copied out of Core under mu therefore
  // keeps the tray alive for the length of a call.
  std::shared_ptr<tray::Tray> tray_;
};

// Maps an unset variable to "", since building a std::string from a null pointer is undefined.
std::string getenv_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

lock::Info instanceRecord(int port) {
  return lock::Info{.PID = ::getpid(), .Port = port, .StartedAt = Time::now()};
}

Result<App> App::New(Options opts) {
  return App(TRY(Core::New(std::move(opts))));
}

Result<void> App::Run(const Context& ctx) {
  return core_->run(ctx);
}

int App::Port() const {
  return core_->Port();
}

Result<std::shared_ptr<App::Core>> App::Core::New(Options opts) {
  auto core = std::make_shared<Core>();
  core->paths = TRY(paths::Resolve());
  core->program = opts.Program.empty() ? proc::OwnProgram() : opts.Program;
  core->releases = release::New();
  core->releases.APIHost = opts.ReleaseAPI;
  core->releases.WebHost = opts.ReleaseWeb;
  // Built last, so the installer is given a client that already carries both hosts.
  core->installer = binary::Installer{.Target = core->paths.Binary(), .Releases = core->releases};
  return core;
}

Result<void> App::Core::run(const Context& given) {
  if (auto opened = open(given); !opened) {
    cancelRun();
    return opened;
  }
  // Port 0 says that this desktop has no server yet; spawnAndWait rewrites the record with the
  // chosen port before it starts one.
  auto instance = lock::Acquire(paths.Lock, instanceRecord(0));
  if (!instance && is(instance.error(), lock::ErrHeld)) {
    log.Printf("app: another desktop already holds the lock, handing over");
    handoff();
  }
  if (!instance) {
    (void)log.Close();
    cancelRun();
    // A held lock is the normal end of a second launch and counts as success; other lock errors go
    // to the caller.
    return is(instance.error(), lock::ErrHeld) ? ok() : fail(instance.error());
  }
  return serve(given, std::move(*instance));
}

Result<void> App::Core::open(const Context& given) {
  // Comes before the steps that can fail, so that run has a valid cancelRun to call when open
  // returns an error.
  std::tie(ctx, cancelRun) = with_cancel(given);
  TRY(paths.Ensure());
  log = TRY(logging::New(paths.LogFile));
  config::Loaded loaded = config::Load(paths.Config);
  // A settings error does not stop the start: it goes on with the config that Load returned beside
  // the error.
  if (loaded.error) log.Printf("app: {}", *loaded.error);
  const i18n::Lang chosen =
      i18n::Resolve(loaded.config.Lang, getenv_or_empty("TESSARUNE_DESKTOP_LANG"), i18n::SystemLanguage());
  {
    std::lock_guard lock(mu);
    cfg = std::move(loaded.config);
    cat = &i18n::For(chosen);
  }
  log.Printf("app: desktop {} starting in {}", Version, chosen);
  return ok();
}

Result<void> App::Core::serve(const Context& given, lock::Lock instance) {
  auto tray = std::make_shared<tray::Tray>(handlers(), catalog());
  {
    // The view must be in place before the start-up thread runs, because setState drops what it is
    // given while there is no view.
    std::lock_guard lock(mu);
    view = std::make_shared<TrayView>(tray);
  }
  if (!tray::HostPresent()) {
    log.Printf(
        "app: the tray is unavailable (no StatusNotifierWatcher on the session bus): closing the "
        "window quits the desktop");
  }
  (void)beginBusy();  // nothing else runs yet
  // startup gives back the busy flag taken just above; until then Restart and the update check
  // return without doing anything. The thread is detached and may outlast serve, so it owns a
  // reference to Core.
  std::thread([core = shared_from_this()] { core->startup(); }).detach();

  // The end of the given context quits as the Quit row does, while the tray still runs.
  std::thread on_signal([this, given] {
    ctx.wait();
    // ctx also ends when quit or the end of serve cancels it; an end of given itself is what calls
    // for a quit here.
    if (given.done()) quit();
  });
  Result<void> shown = tray->Run();
  if (!shown) {
    log.Printf("app: the tray could not be shown: {}", shown.error());
    // The start-up thread may already be launching a server, so a tray that cannot be shown still
    // goes through quit to cancel and stop it.
    quit();
  }
  (void)instance.Release();
  (void)log.Close();
  // Wakes on_signal when nothing has cancelled the run yet; otherwise the join below would block.
  // The join is needed because that thread uses a raw this.
  cancelRun();
  on_signal.join();
  return shown;
}

void App::Core::handoff() {
  auto running = lock::Read(paths.Lock);
  // With no readable record, or with port 0 because the other desktop has not chosen a port yet,
  // there is no address to open.
  if (!running || running->Port == 0) return;
  if (wakeWindow()) return;
  (void)browser::OpenURL(fmt::format("http://127.0.0.1:{}/", running->Port));
}

tray::Handlers App::Core::handlers() {
  // The rows' watcher threads may outlive the application: each click holds it while it runs.
  const std::weak_ptr<Core> weak = weak_from_this();
  // Turns a Core operation into a click handler that locks the weak pointer first, so a click
  // after Core is gone does nothing.
  auto row = [weak](void (Core::*op)()) {
    return [weak, op] {
      if (auto core = weak.lock()) ((*core).*op)();
    };
  };
  auto folder = [weak](std::string Core::*dir) {
    return [weak, dir] {
      if (auto core = weak.lock()) {
        std::string d;
        {
          // startService rewrites these strings at each start, so the value is copied under mu and
          // the directory is opened after the lock is dropped.
          std::lock_guard lock(core->mu);
          d = (*core).*dir;
        }
        core->openDir(d);
      }
    };
  };
  return tray::Handlers{
      .OpenUI = row(&Core::openUI),
      .OpenBase = folder(&Core::base),
      .OpenConfig = folder(&Core::configRoot),
      .OpenProject = row(&Core::openProject),
      .OpenLogs =
          [weak] {
            if (auto core = weak.lock()) core->openDir(core->paths.Logs);
          },
      .Restart = row(&Core::restart),
      .CheckUpdate = row(&Core::checkUpdate),
      .Quit = row(&Core::quit),
      .Versions =
          [weak] {
            auto core = weak.lock();
            return core ? core->versions() : std::pair<std::string, std::string>{};
          },
      .SetLanguage =
          [weak](const i18n::Lang& to) {
            if (auto core = weak.lock()) core->setLanguage(to);
          },
  };
}

// Reached from the Quit row, the signal thread and a failed tray. call_once runs the body once and
// makes a concurrent caller wait until it has finished.
void App::Core::quit() {
  std::call_once(quitOnce, [this] {
    log.Printf("app: the desktop is quitting");
    // First: a start in progress stops at its next step instead of starting a server after the stop.
    cancelRun();
    stopService();
    if (auto v = currentView()) v->Quit();
  });
}

// Switches the catalog and the setting together under mu, then saves a copy and updates the view
// outside it. A failed save is logged and the new language still applies to this run.
void App::Core::setLanguage(const i18n::Lang& to) {
  config::Config copy;
  const i18n::Catalog* c;
  std::shared_ptr<View> v;
  {
    std::lock_guard lock(mu);
    cat = c = &i18n::For(to);
    cfg.Lang = to;
    copy = cfg;
    v = view;
  }
  if (auto saved = config::Save(paths.Config, copy); !saved) {
    log.Printf("app: the language could not be written down: {}", saved.error());
  }
  if (v) v->SetLanguage(*c);
  log.Printf("app: the interface is now in {}", to);
}

void App::Core::openDir(const std::string& dir) {
  if (dir.empty()) return;
  if (auto opened = browser::OpenDir(dir); !opened) {
    log.Printf("app: the directory could not be opened: {}", opened.error());
  }
}

void App::Core::openProject() {
  std::string b;
  {
    std::lock_guard lock(mu);
    b = base;
  }
  // With base "/srv/t" this opens "/srv/t/projects/default"; before a start has resolved the base,
  // the click does nothing.
  if (!b.empty()) openDir(b + "/projects/default");
}

// Tests and sets the flag in one locked step, so of two threads that arrive together one gets
// true. Whoever gets true must call endBusy when done.
bool App::Core::beginBusy() {
  std::lock_guard lock(mu);
  if (busy) return false;
  busy = true;
  return true;
}

void App::Core::endBusy() {
  std::lock_guard lock(mu);
  busy = false;
}

void App::Core::setPort(int p) {
  std::lock_guard lock(mu);
  port = p;
}

int App::Core::Port() const {
  std::lock_guard lock(mu);
  return port;
}

// Reads the port once, so the test for 0 and the formatted text agree even if a start changes it
// meanwhile.
std::string App::Core::addr() const {
  const int p = Port();
  return p == 0 ? "" : fmt::format("127.0.0.1:{}", p);
}

std::string App::Core::url() const {
  const int p = Port();
  return p == 0 ? "" : fmt::format("http://127.0.0.1:{}/", p);
}

// The reference outlives the lock because it names the catalog itself, not the cat pointer, which
// setLanguage may change at any moment.
const i18n::Catalog& App::Core::catalog() const {
  std::lock_guard lock(mu);
  return *cat;
}

std::shared_ptr<View> App::Core::currentView() const {
  std::lock_guard lock(mu);
  return view;
}

void App::Core::setState(std::string_view status, std::string address, std::string detail) {
  if (auto v = currentView())
    v->SetState(
        tray::State{.Status = std::string(status), .Addr = std::move(address), .Detail = std::move(detail)});
}

void App::Core::setUpdateStatus(std::string_view key, std::vector<i18n::Arg> args) {
  if (auto v = currentView()) v->SetUpdateStatus(std::string(key), std::move(args));
}

void App::Core::showError(const Error& err) const {
  dialog::ShowError(catalog(), paths.LogFile, err);
}

}  // namespace tessarune::desktop::app
