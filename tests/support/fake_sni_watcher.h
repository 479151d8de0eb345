// A StatusNotifierWatcher of the test's own on the session bus (run the test in a private bus:
// xvfb_session.h). It owns org.kde.StatusNotifierWatcher, reports a host, records the items that
// register, and reads and clicks an item's menu as a tray host would.
//
//   FakeSniWatcher watcher;
//   ... start the tray ...
//   auto item = watcher.WaitItem();
//   auto menu = watcher.Layout(*item);          // com.canonical.dbusmenu GetLayout
//   watcher.Click(*item, menu->children[0].id);  // an Event "clicked"
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessarune::testing {

class FakeSniWatcher {
 public:
  FakeSniWatcher();  // ADD_FAILUREs when the bus or the name cannot be had
  ~FakeSniWatcher();
  FakeSniWatcher(const FakeSniWatcher&) = delete;
  FakeSniWatcher& operator=(const FakeSniWatcher&) = delete;

  // Where an item that registered lives.
  struct ItemAddress {
    std::string bus_name, path;
  };
  // The first item that registered; nullopt when none did within the limit.
  std::optional<ItemAddress> WaitItem(std::chrono::seconds limit = std::chrono::seconds(30));

  // A text property of the item's org.kde.StatusNotifierItem interface ("Title", "Id", ...).
  std::optional<std::string> Property(const ItemAddress& item, const std::string& name);

  // One row of the item's menu, with the properties a host reads (defaults when absent).
  struct MenuRow {
    int32_t id = 0;
    std::string type = "standard";  // or "separator"
    std::string label;
    bool enabled = true, visible = true;
    std::string children_display;  // "submenu" for a row with a sub-menu
    std::vector<MenuRow> children;
  };
  // The whole menu: the root row, its rows as children.
  std::optional<MenuRow> Layout(const ItemAddress& item);
  // Sends the row a "clicked" event; false when the call failed.
  bool Click(const ItemAddress& item, int32_t id);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessarune::testing
