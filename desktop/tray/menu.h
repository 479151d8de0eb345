// The tray's menu: its thirteen rows as entries, and building them through a Builder, so that the
// menu can be built against the tray module or against a recording builder in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/i18n/i18n.h"

namespace tessarune::desktop::tray {

// The functions the rows call; any may be absent.
struct Handlers {
  std::function<void()> OpenUI, OpenBase, OpenConfig, OpenProject, OpenLogs, Restart, CheckUpdate, Quit;
  // The desktop's and the server's version texts.
  std::function<std::pair<std::string, std::string>()> Versions;
  std::function<void(const i18n::Lang&)> SetLanguage;
};

// The rows the tray keeps a reference to.
enum class Role { plain = 0, open_ui = 1, version_desktop = 2, version_server = 3, update_status = 4 };

// One menu row.
struct Entry {
  i18n::Key key, hint;         // title and tooltip keys; hint may be empty
  std::string title, tooltip;  // their texts when the menu is built
  std::function<void()> handler;
  bool separator = false;
  std::vector<Entry> children;  // a sub-menu
  Role role = Role::plain;
};

// A row as the builder made it.
class Item {
 public:
  virtual ~Item() = default;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;
  virtual void SetEnabled(bool enabled) = 0;
};
using ItemPtr = std::shared_ptr<Item>;

// What building the menu needs of the tray module.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual ItemPtr item(const Entry& entry) = 0;
  virtual void separator() = 0;
  virtual ItemPtr sub(const ItemPtr& parent, const Entry& entry) = 0;
  // Runs handler on each click of item; nothing when handler is absent.
  virtual void watch(const ItemPtr& item, const std::function<void()>& handler) = 0;
};

// A row built, remembered for re-rendering it in another language.
struct Created {
  ItemPtr item;
  i18n::Key key, hint;
};

struct Built {
  std::vector<Created> lines;  // every row but separators, in build order
  ItemPtr open_ui, version_desktop, version_server, update_status;
};

// The thirteen rows, their texts from cat. The language rows call SetLanguage with "zh" or "en",
// and do nothing when it is absent.
std::vector<Entry> Entries(const i18n::Catalog& cat, const Handlers& handlers);

// Builds the rows in order: sub-items without a handler disabled, each row watched with its
// handler (children before their parent).
Built BuildWith(Builder& builder, const std::vector<Entry>& entries);

}  // namespace tessarune::desktop::tray
