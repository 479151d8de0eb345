// The desktop's tray: its icon, the tooltip with the server's address and status, and the menu of
// thirteen rows whose clicks call the application's handlers, re-rendered when the language
// changes.
//
// Each watched row has a watcher thread of its own that runs the row's handler, so a long handler
// (a restart, a dialog) blocks only its row, and clicks on that row are dropped until it returns.
// The watchers end when the tray quits; a handler still running then is not waited for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "desktop/i18n/i18n.h"
#include "desktop/tray/menu.h"

namespace tessarune::desktop::tray {

// What the tooltip shows.
struct State {
  i18n::Key Status;    // a status key such as "status.running"; empty for none
  std::string Addr;    // the server's address, "127.0.0.1:<port>"; empty for none
  std::string Detail;  // shown after the status, such as how a server that ended did; empty for none
};

// Whether a tray host on the session bus would show the icon and its menu.
bool HostPresent();

class Tray {
 public:
  // Nothing is shown until Run; the state may be set before.
  Tray(Handlers handlers, const i18n::Catalog& cat);

  // Runs the tray loop until Quit; the menu is built once the icon exists. Fails when no tray
  // can be shown (no display).
  Result<void> Run();
  // Closed once the menu is built.
  const Signal& Ready() const;
  // Ends the watchers and the tray loop.
  void Quit();

  // Stores the state; once the menu is built, shows it: the tooltip, and the Open-interface row
  // enabled only with an address.
  void SetState(State state);
  // Re-renders every row, the tooltip and the version and update rows in cat's language.
  void SetLanguage(const i18n::Catalog& cat);
  // The update row: "Update check: " and Format(key, args), or "…" for an empty key.
  void SetUpdateStatus(i18n::Key key, std::vector<i18n::Arg> args = {});
  // The version rows, from the Versions handler (which may take a moment).
  void RefreshVersions();

  // "tray(<tooltip>)".
  std::string String() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessarune::desktop::tray
