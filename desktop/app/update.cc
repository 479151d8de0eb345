// Versions, the update check and the install of a newer server release.
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app/core.h"
#include "desktop/dialog/dialog.h"
#include "process/process.h"

namespace tessarune::desktop::app {

Result<std::string> App::Core::versionOf(const std::string& server) const {
  // Derived from the run context, so quitting cuts the call short as well as the 10 s limit does.
  auto [limited, cancel] = with_timeout(ctx, kVersionLimit);
  auto ran =
      TRY(process::run(limited, process::Spec{.argv = {server, "version"}, .in = process::Stdio::null}));
  if (!ran.status.exited() || ran.status.code != 0) return fail(Error(ran.status.text()));
  return std::string(text::trim_space(ran.out));
}

// Gives the desktop's version, then the server's. The program is run without mu held, as it may
// take seconds; until a start has found a program, or when the run fails, the second text is the
// "unknown" one.
std::pair<std::string, std::string> App::Core::versions() {
  std::string server;
  {
    std::lock_guard lock(mu);
    server = bin;
  }
  std::string text = catalog().Text("version.unknown");
  if (!server.empty()) {
    if (auto v = versionOf(server)) text = *v;
  }
  return {std::string(Version), text};
}

std::string App::Core::runningVersion() {
  std::string server;
  {
    std::lock_guard lock(mu);
    // Before a start has found a program, the managed path is asked instead, as a program may be
    // there all the same.
    server = bin.empty() ? paths.Binary() : bin;
  }
  auto v = versionOf(server);
  return v && !v->empty() ? *v : catalog().Text("version.unknown");
}

// Runs on a thread of its own, so the click returns at once instead of lasting through the
// download and the dialogs. The captured Core also keeps the ctx passed by reference alive.
void App::Core::checkUpdate() {
  std::thread([core = shared_from_this()] { core->updateTessarune(core->ctx); }).detach();
}

void App::Core::updateTessarune(const Context& c) {
  if (!beginBusy()) return;
  checkForUpdate(c);
  endBusy();
}

void App::Core::checkForUpdate(const Context& c) {
  const std::string running = runningVersion();
  setState("state.checking", servingAddr());
  setUpdateStatus("update.checking");
  auto latest = releases.Latest(c);
  if (!latest) {
    log.Printf("app: the release check failed: {}", latest.error());
    showService();
    setUpdateStatus("update.failed");
    showError(latest.error());
    return;
  }
  const std::string& tag = latest->Tag;
  // Empty when the version text does not parse. Past the next check, an empty value means that no
  // program was found at all.
  const auto have = release::ParseTag(running);
  // A program whose version does not parse (unknown, a pre-release) may well be newer than the
  // release, so nothing is offered; with no program at all the release is an install.
  if (!have && resolveBinary()) {
    log.Printf("app: no update is offered: the running version {} cannot be compared with the release {}",
               running, tag);
    showService();
    setUpdateStatus("update.failed");
    showError(
        errorf("the running tessarune reports the version {}, which cannot be compared with the release "
               "{}, so no update is offered",
               text::quote(running), tag));
    return;
  }
  const auto out = release::ParseTag(tag);
  // Positive means the release is newer: with v1.4.0 running, a release v1.3.0 gives a negative
  // order and v1.5.0 a positive one. With either side unparsed the order is 1, which leads to the
  // offer.
  const int order = have && out ? out->Compare(*have) : 1;  // a release tag that does not parse is offered
  const i18n::Catalog& cat = catalog();
  if (order < 0) {
    log.Printf("app: the running tessarune {} is newer than the release {}", running, tag);
    showService();
    setUpdateStatus("update.localNewer", {running});
    dialog::ShowInfo(cat, cat.Format("message.localNewer", running, tag));
  } else if (order == 0) {
    log.Printf("app: tessarune {} is the newest release", tag);
    showService();
    setUpdateStatus("update.latest", {tag});
    dialog::ShowInfo(cat, cat.Format("message.alreadyLatest", tag));
  } else {
    log.Printf("app: tessarune {} is out, {} is running", tag, running);
    setUpdateStatus("update.found", {tag});
    offerUpdate(c, tag, running);
  }
}

void App::Core::offerUpdate(const Context& c, const std::string& tag, const std::string& running) {
  const i18n::Catalog& cat = catalog();
  if (!dialog::ShowConfirm(cat, cat.Format("message.foundVersion", tag, running))) {
    log.Printf("app: the update to {} was declined", tag);
    // Puts back the recorded service state, which the check had covered with state.checking.
    showService();
    setUpdateStatus("update.notApplied", {tag});
    return;
  }
  setState("state.updating", servingAddr());
  setUpdateStatus("update.inProgress", {tag});
  if (auto installed = installTessarune(c, tag); !installed) {
    log.Printf("app: the update to {} failed: {}", tag, installed.error());
    // servingAddr tells the outcomes apart: a failed download leaves the old server running and a
    // successful restore starts it again, so the address is shown; otherwise it is empty.
    setState("state.updateFailed", servingAddr());
    setUpdateStatus("update.failedTag", {tag});
    if (reportable()) showError(installed.error());
    return;
  }
  showService();
  setUpdateStatus("update.done", {tag});
  log.Printf("app: tessarune is now {}", tag);
}

// Downloads while the old server still serves, and stops it only once the new program is staged.
// Then it commits, starts and keeps the new program; a failure after the stop goes through
// restorePrevious.
Result<void> App::Core::installTessarune(const Context& c, const std::string& tag) {
  // Discarded on every way out when it goes.
  binary::Staged staged = TRY(installer.Stage(c, tag));
  log.Printf("app: tessarune {} is downloaded and verified", tag);
  stopService();
  auto replaced = staged.Commit();
  if (!replaced) {
    // Null because the commit failed: there is no replacement to undo, only the old program to
    // start again.
    return fail(restorePrevious(c, nullptr, fmt::format("tessarune {} could not be put in place", tag),
                                replaced.error()));
  }
  log.Printf("app: tessarune {} is in place at {}", tag, installer.Target);
  // The previous program stays beside it until the new one has answered.
  if (auto started = startService(c); !started) {
    return fail(
        restorePrevious(c, &*replaced, fmt::format("tessarune {} did not start", tag), started.error()));
  }
  // Called only after startService has succeeded, because a failed start needs the previous
  // program for Restore.
  replaced->Keep();
  config::Config copy;
  {
    std::lock_guard lock(mu);
    cfg.TessaruneVersion = tag;
    copy = cfg;
  }
  // The new server already runs, so a failed save is logged and the install still counts as done.
  if (auto saved = config::Save(paths.Config, copy); !saved) {
    log.Printf("app: the config could not be written: {}", saved.error());
  }
  openUI();
  if (auto v = currentView()) v->RefreshVersions();
  return ok();
}

// Returns an error even when the old server is back, because the update itself failed. The text
// then reads like "tessarune v1.5.0 did not start, so the previous tessarune runs again".
Error App::Core::restorePrevious(const Context& c, binary::Replaced* replaced, std::string_view what,
                                 const Error& why) {
  log.Printf("app: {}, so the previous tessarune starts again: {}", what, why);
  Result<void> back = replaced != nullptr ? replaced->Restore() : ok();
  // Skipped when Restore failed. If the desktop is quitting, the cancelled context makes this
  // start fail too, and offerUpdate then shows no dialog.
  if (back) back = startService(c);
  if (!back) {
    markService("status.failed");
    // Wraps the second failure and puts the first one in brackets, so the user sees both causes.
    return wrapf(back.error(), "{} ({}), and the previous tessarune did not start again", what,
                 why.message());
  }
  openUI();
  return wrapf(why, "{}, so the previous tessarune runs again", what);
}

}  // namespace tessarune::desktop::app
