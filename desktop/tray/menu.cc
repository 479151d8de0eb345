/*
 * Describes the tray's menu as plain data and then turns it into rows. Entries takes the texts
 * from a catalog and pairs them with the handlers. BuildWith walks that list, has the Builder make
 * each row and collects the results in a Built, through which later changes of text or state find
 * their rows.
 */
#include "desktop/tray/menu.h"

namespace tessarune::desktop::tray {
namespace {

// The hint key is derived from the title key: "tray.restart" gives "tray.restart.hint". A null
// handler makes a row that no click acts on.
Entry action(const i18n::Catalog& cat, const i18n::Key& key, const std::function<void()>& handler,
             Role role = Role::plain) {
  const i18n::Key hint = key + ".hint";
  return Entry{.key = key,
               .hint = hint,
               .title = cat.Text(key),
               .tooltip = cat.Text(hint),
               .handler = handler,
               .role = role};
}

Entry separator() {
  return Entry{.separator = true};
}

// The handler wraps a copy of SetLanguage and is therefore never empty, so BuildWith leaves the
// row enabled even when SetLanguage is absent.
Entry choose_language(const i18n::Catalog& cat, const Handlers& handlers, std::string_view lang) {
  const i18n::Key key = "tray.language." + std::string(lang);
  return Entry{
      .key = key, .title = cat.Text(key), .handler = [set = handlers.SetLanguage, l = i18n::Lang(lang)] {
        if (set) set(l);
      }};
}

void assign(Built& built, const Entry& entry, const ItemPtr& item) {
  switch (entry.role) {
    case Role::open_ui:
      built.open_ui = item;
      break;
    case Role::version_desktop:
      built.version_desktop = item;
      break;
    case Role::version_server:
      built.version_server = item;
      break;
    case Role::update_status:
      built.update_status = item;
      break;
    case Role::plain:
      break;
  }
}

void remember(Built& built, const Entry& entry, const ItemPtr& item) {
  assign(built, entry, item);
  built.lines.push_back(Created{item, entry.key, entry.hint});
}

}  // namespace

std::vector<Entry> Entries(const i18n::Catalog& cat, const Handlers& h) {
  Entry versions = action(cat, "tray.versions", nullptr);
  versions.children = {action(cat, "tray.versionDesktop", nullptr, Role::version_desktop),
                       action(cat, "tray.versionTessarune", nullptr, Role::version_server),
                       action(cat, "tray.updateStatus", nullptr, Role::update_status)};
  Entry language = action(cat, "tray.language", nullptr);
  language.children = {choose_language(cat, h, i18n::kChinese), choose_language(cat, h, i18n::kEnglish)};
  return {
      action(cat, "tray.openUI", h.OpenUI, Role::open_ui),
      separator(),
      action(cat, "tray.openBase", h.OpenBase),
      action(cat, "tray.openConfig", h.OpenConfig),
      action(cat, "tray.openProject", h.OpenProject),
      action(cat, "tray.openLogs", h.OpenLogs),
      separator(),
      action(cat, "tray.restart", h.Restart),
      action(cat, "tray.checkUpdate", h.CheckUpdate),
      std::move(versions),
      std::move(language),
      separator(),
      action(cat, "tray.quit", h.Quit),
  };
}

Built BuildWith(Builder& builder, const std::vector<Entry>& entries) {
  Built built;
  for (const Entry& entry : entries) {
    if (entry.separator) {
      builder.separator();
      continue;
    }
    ItemPtr item = builder.item(entry);
    remember(built, entry, item);
    // Goes one level deep: children of a child are not built.
    for (const Entry& child : entry.children) {
      ItemPtr sub = builder.sub(item, child);
      // Only sub-items are disabled for lack of a handler: a parent such as "tray.versions" has
      // none either, and a disabled one could not open its sub-menu.
      if (!child.handler) sub->SetEnabled(false);
      remember(built, child, sub);
      builder.watch(sub, child.handler);
    }
    builder.watch(item, entry.handler);
  }
  return built;
}

}  // namespace tessarune::desktop::tray
