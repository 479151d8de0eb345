/*
 * Shows an icon with a menu in the desktop's tray, and lets other threads change it and wait for
 * clicks although GTK is used on one thread only. A change is wrapped in a function that post
 * queues on the GLib main context; gtk_main, inside Run, executes it against the Loop. Clicks
 * travel the other way: GTK's signal handler marks the item as clicked under its mutex and wakes
 * the thread blocked in NextClick. Once the loop has ended, ended_ turns further changes away.
 */
#include "desktop/systray/systray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "persist/persist.h"

namespace tessarune::desktop::systray {

// Shared between an Item and the changes it has queued, so a queued change still finds it after
// the Item is gone. row stays null until the queued creation has run.
struct Item::Widget {
  GtkWidget* row = nullptr;
  GtkWidget* submenu = nullptr;  // made with the first sub-item
};

// The GTK side of the icon, touched on the loop's thread only.
struct Icon::Loop {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string title, tooltip;
  std::string icon_dir, icon_path;  // the icon is handed to the host as a file
  std::vector<std::shared_ptr<Item>> items;

  void show_title() const {
    // A non-empty tooltip wins: with title "a" and tooltip "a · b" the host gets "a · b", and
    // clearing the tooltip brings "a" back.
    if (indicator != nullptr) app_indicator_set_title(indicator, (tooltip.empty() ? title : tooltip).c_str());
  }
  void show_icon() const {
    if (indicator != nullptr && !icon_path.empty())
      app_indicator_set_icon_full(indicator, icon_path.c_str(), title.c_str());
  }
  Result<void> write_icon(std::span<const unsigned char> png) {
    // The directory is made once and reused for later icons; after a failed mkdtemp icon_dir stays
    // empty, so the next call tries again.
    if (icon_dir.empty()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::string tmpl =
          path::join(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp", "tessarune-desktop-XXXXXX");
      if (::mkdtemp(tmpl.data()) == nullptr) return fail(fs::sys_error("mkdtemp", tmpl, errno));
      icon_dir = tmpl;
    }
    const std::string file = path::join(icon_dir, "tessarune-desktop.png");
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    TRY(persist::AtomicWrite(file, bytes, ".tmp", 0600));
    icon_path = file;
    return ok();
  }
};

namespace {

// One change for the loop's thread.
struct Op {
  std::shared_ptr<Icon> icon;
  std::function<void(Icon::Loop&)> fn;
};

// g_idle_add queues this at a lower priority than post uses, so changes already queued run before
// the loop quits.
gboolean quit_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

constexpr int kBusCallLimitMs = 2000;

}  // namespace

bool HostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // No error is collected: a timeout, a bus error or a reply of another type all give a null reply
  // and count as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// A disabled row does nothing, whatever a host sends it.
void Item::activated(void* row, void* item) {
  if (gtk_widget_is_sensitive(GTK_WIDGET(row))) static_cast<Item*>(item)->offer();
}

Item::Item(std::weak_ptr<Icon> icon) : icon_(std::move(icon)), widget_(std::make_shared<Widget>()) {}

void Item::SetTitle(std::string_view title) {
  if (auto icon = icon_.lock()) {
    icon->post([w = widget_, t = std::string(title)](Icon::Loop&) {
      if (w->row != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(w->row), t.c_str());
    });
  }
}

void Item::SetTooltip(std::string_view tooltip) {
  if (auto icon = icon_.lock()) {
    icon->post([w = widget_, t = std::string(tooltip)](Icon::Loop&) {
      if (w->row != nullptr) gtk_widget_set_tooltip_text(w->row, t.c_str());
    });
  }
}

void Item::SetEnabled(bool enabled) {
  if (auto icon = icon_.lock()) {
    icon->post([w = widget_, enabled](Icon::Loop&) {
      if (w->row != nullptr) gtk_widget_set_sensitive(w->row, enabled);
    });
  }
}

// Serves one waiting thread per item, since waiting_ and clicked_ are single flags. The
// registration comes before mu_ is taken, because its callback locks mu_ too and would deadlock if
// it ran at once on this thread.
bool Item::NextClick(const Context& done) {
  // The callback may still run after the wait: it keeps the item alive.
  DoneRegistration wake = done.on_done([self = shared_from_this()] {
    // The lock keeps the notification from falling between the waiter's test of done and its going
    // to sleep, where it would be lost.
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  clicked_ = false;
  waiting_ = true;
  cv_.wait(lock, [&] { return clicked_ || ended_ || done.done(); });
  waiting_ = false;
  return clicked_ && !ended_ && !done.done();
}

void Item::offer() {
  {
    std::lock_guard lock(mu_);
    if (!waiting_ || clicked_) return;  // the watcher is busy: the click is dropped
    clicked_ = true;
  }
  cv_.notify_all();
}

void Item::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Icon> Icon::Make(std::string id) {
  return std::shared_ptr<Icon>(new Icon(std::move(id)));
}

Icon::Icon(std::string id) : id_(std::move(id)), loop_(std::make_unique<Loop>()) {}

// Defined here because unique_ptr needs the full Loop to delete it, and the header only declares
// it.
Icon::~Icon() = default;

// Before Run the changes wait in GLib's default context until gtk_main dispatches them; sources of
// equal priority run in the order added. The destroy notification frees the Op, which keeps the
// Icon alive until then.
void Icon::post(std::function<void(Loop&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* op = static_cast<Op*>(data);
        if (!op->icon->ended_) op->fn(*op->icon->loop_);  // ended_ is written on this thread
        return G_SOURCE_REMOVE;
      },
      new Op{shared_from_this(), std::move(fn)}, [](gpointer data) { delete static_cast<Op*>(data); });
}

Result<void> Icon::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  if (!gtk_init_check(nullptr, nullptr)) {
    on_exit();
    return failf("systray: GTK cannot start (no display?)");
  }
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that also covers setting running_: a concurrent Quit is either seen
    // here or finds running_ true and queues quit_loop.
    if (ended_ || quit_asked_) {
      ended_ = true;
      // Runs with mu_ held, so this call of on_exit must not use the Icon's methods, which lock
      // mu_ again.
      on_exit();
      return ok();
    }
    running_ = true;
  }
  Loop& loop = *loop_;
  loop.indicator = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(loop.indicator, APP_INDICATOR_STATUS_ACTIVE);
  loop.menu = gtk_menu_new();
  app_indicator_set_menu(loop.indicator, GTK_MENU(loop.menu));
  loop.show_icon();
  loop.show_title();
  std::thread ready(std::move(on_ready));

  gtk_main();

  {
    std::lock_guard lock(mu_);
    // Set before the join, so changes on_ready still makes are dropped instead of queued for a
    // loop that no longer runs.
    ended_ = true;
    running_ = false;
  }
  ready.join();
  for (const auto& item : loop.items) item->end();
  loop.items.clear();
  gtk_widget_destroy(loop.menu);
  g_object_unref(loop.indicator);
  loop.indicator = nullptr;
  if (!loop.icon_dir.empty()) (void)fs::remove_all(loop.icon_dir);
  on_exit();
  return ok();
}

void Icon::Quit() {
  std::lock_guard lock(mu_);
  quit_asked_ = true;
  if (running_) g_idle_add(quit_loop, nullptr);
}

void Icon::SetIcon(std::span<const unsigned char> png) {
  post([bytes = std::vector<unsigned char>(png.begin(), png.end())](Loop& loop) {
    if (loop.write_icon(bytes)) loop.show_icon();
  });
}

void Icon::SetTitle(std::string_view title) {
  post([t = std::string(title)](Loop& loop) {
    loop.title = t;
    loop.show_title();
  });
}

void Icon::SetTooltip(std::string_view tooltip) {
  post([t = std::string(tooltip)](Loop& loop) {
    loop.tooltip = t;
    loop.show_title();
  });
}

std::shared_ptr<Item> Icon::AddItem(std::string_view title, std::string_view tooltip) {
  return add(nullptr, title, tooltip);
}

std::shared_ptr<Item> Icon::AddSubItem(const std::shared_ptr<Item>& parent, std::string_view title,
                                       std::string_view tooltip) {
  return add(parent, title, tooltip);
}

// Returns the item before its row exists. That works because the creation is posted first, ahead
// of whatever the caller then changes through the item.
std::shared_ptr<Item> Icon::add(const std::shared_ptr<Item>& parent, std::string_view title,
                                std::string_view tooltip) {
  std::shared_ptr<Item> item(new Item(weak_from_this()));
  post([item, parent, t = std::string(title), tip = std::string(tooltip)](Loop& loop) {
    GtkWidget* menu = loop.menu;
    if (parent != nullptr) {
      Item::Widget& p = *parent->widget_;
      // A parent without a row leaves this item without one too, and later changes to it do
      // nothing.
      if (p.row == nullptr) return;
      if (p.submenu == nullptr) {
        p.submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(p.row), p.submenu);
      }
      menu = p.submenu;
    }
    GtkWidget* row = gtk_menu_item_new_with_label(t.c_str());
    if (!tip.empty()) gtk_widget_set_tooltip_text(row, tip.c_str());
    // GTK gets a plain pointer; loop.items keeps the item alive until Run clears the list after
    // the loop has ended.
    g_signal_connect(row, "activate", G_CALLBACK(Item::activated), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), row);
    gtk_widget_show(row);
    item->widget_->row = row;
    loop.items.push_back(item);
  });
  return item;
}

void Icon::AddSeparator() {
  post([](Loop& loop) {
    GtkWidget* row = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(loop.menu), row);
    gtk_widget_show(row);
  });
}

}  // namespace tessarune::desktop::systray
