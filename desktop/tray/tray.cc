/*
 * Joins the menu's entries to the systray icon and keeps the shown texts in step with the server's
 * state and the language. Run starts the icon's loop, whose ready thread calls build: it makes the
 * rows, starts their watcher threads and stores the rows in Core. The setters store what they are
 * given under mu, copy out the rows and texts they need, and update the rows after unlocking, so
 * mu is not held during calls into the icon.
 */
#include "desktop/tray/tray.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/assets/assets.h"
#include "desktop/systray/systray.h"

namespace tessarune::desktop::tray {
namespace {

constexpr std::string_view kTitle = "tessarune-desktop";
constexpr std::string_view kPlaceholder = "…";

// Empty parts are left out with their separator: a State with only Detail "exited" gives
// "tessarune-desktop · exited".
std::string tooltip(const State& state, const i18n::Catalog& cat) {
  std::string text(kTitle);
  if (!state.Addr.empty()) text += " · " + state.Addr;
  if (!state.Status.empty()) text += " · " + cat.Text(state.Status);
  if (!state.Detail.empty()) text += " · " + state.Detail;
  return text;
}

std::string or_placeholder(const std::string& text) {
  return text.empty() ? std::string(kPlaceholder) : text;
}

// A row of the tray module.
class SystrayItem final : public Item {
 public:
  explicit SystrayItem(std::shared_ptr<systray::Item> item) : item_(std::move(item)) {}
  void SetTitle(std::string_view title) override { item_->SetTitle(title); }
  void SetTooltip(std::string_view tooltip) override { item_->SetTooltip(tooltip); }
  void SetEnabled(bool enabled) override { item_->SetEnabled(enabled); }
  const std::shared_ptr<systray::Item>& row() const { return item_; }

 private:
  std::shared_ptr<systray::Item> item_;
};

}  // namespace

struct Tray::Core : std::enable_shared_from_this<Core> {
  Handlers handlers;
  std::shared_ptr<systray::Icon> icon = systray::Icon::Make(std::string(kTitle));
  Signal ready_signal;
  Context done;  // ends when the tray quits; the watchers end with it
  CancelFunc end;

  std::mutex mu;  // guards what follows
  // Kept as a pointer, so the catalog must stay alive until set_language replaces it or the tray
  // is done.
  const i18n::Catalog* cat;
  State state;
  bool ready = false;
  std::vector<Created> lines;
  // The last update result is kept as key and arguments, not as text, so a language change can
  // format it again.
  i18n::Key update_key;
  std::vector<i18n::Arg> update_args;
  Built refs;

  Core(Handlers h, const i18n::Catalog& c) : handlers(std::move(h)), cat(&c) {
    std::tie(done, end) = with_cancel(Context());
  }

  void build();
  void apply();
  void refresh_versions();
  void set_update_status(i18n::Key key, std::vector<i18n::Arg> args);
  void set_language(const i18n::Catalog& c);
  // One thread per watched row, running its handler on each click until the tray quits.
  void watch(const ItemPtr& item, const std::function<void()>& handler);
};

namespace {

// Builds the rows as rows of the tray module.
class SystrayBuilder final : public Builder {
 public:
  explicit SystrayBuilder(Tray::Core& core) : core_(core) {}
  ItemPtr item(const Entry& entry) override {
    return std::make_shared<SystrayItem>(core_.icon->AddItem(entry.title, entry.tooltip));
  }
  void separator() override { core_.icon->AddSeparator(); }
  ItemPtr sub(const ItemPtr& parent, const Entry& entry) override {
    // The cast holds because the parent came from this builder's own item method.
    const auto& row = static_cast<const SystrayItem&>(*parent).row();
    return std::make_shared<SystrayItem>(core_.icon->AddSubItem(row, entry.title, entry.tooltip));
  }
  void watch(const ItemPtr& item, const std::function<void()>& handler) override {
    core_.watch(item, handler);
  }

 private:
  Tray::Core& core_;
};

}  // namespace

void Tray::Core::watch(const ItemPtr& item, const std::function<void()>& handler) {
  if (!item || !handler) return;
  // Captures copies and not this, because the detached thread may outlive Core.
  std::thread([row = static_cast<const SystrayItem&>(*item).row(), handler, done = done] {
    while (row->NextClick(done)) handler();
  }).detach();
}

void Tray::Core::build() {
  icon->SetIcon(assets::Icon());
  icon->SetTitle(kTitle);
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu);
    entries = Entries(*cat, handlers);
  }
  SystrayBuilder builder(*this);
  Built built = BuildWith(builder, entries);
  {
    std::lock_guard lock(mu);
    // ready and the rows become visible in one step: a SetState before it only stores, and the
    // apply below shows that state; one after it applies its state itself.
    ready = true;
    lines = built.lines;
    refs = std::move(built);
  }
  ready_signal.close();
  apply();
  refresh_versions();
}

void Tray::Core::apply() {
  std::string tip;
  ItemPtr open_ui;
  bool has_addr;
  {
    std::lock_guard lock(mu);
    tip = tooltip(state, *cat);
    open_ui = refs.open_ui;
    has_addr = !state.Addr.empty();
  }
  icon->SetTooltip(tip);
  // open_ui is still null when a language change comes before the build; the tooltip is set all
  // the same.
  if (open_ui) open_ui->SetEnabled(has_addr);
}

void Tray::Core::refresh_versions() {
  if (!handlers.Versions) return;
  // Called without mu, as the handler may take long; the catalog is read afterwards, so a language
  // switched meanwhile is the one used.
  const auto [desktop, server] = handlers.Versions();
  ItemPtr desktop_row, server_row;
  std::string desktop_title, server_title;
  {
    std::lock_guard lock(mu);
    desktop_row = refs.version_desktop;
    server_row = refs.version_server;
    // The value is appended to the row's catalog text, so an empty version shows as that text
    // followed by "…".
    desktop_title = cat->Text("tray.versionDesktop") + or_placeholder(desktop);
    server_title = cat->Text("tray.versionTessarune") + or_placeholder(server);
  }
  if (desktop_row) desktop_row->SetTitle(desktop_title);
  if (server_row) server_row->SetTitle(server_title);
}

void Tray::Core::set_update_status(i18n::Key key, std::vector<i18n::Arg> args) {
  ItemPtr row;
  std::string title;
  {
    std::lock_guard lock(mu);
    update_key = std::move(key);
    update_args = std::move(args);
    row = refs.update_status;
    const std::string result = update_key.empty()
                                   ? std::string(kPlaceholder)
                                   : cat->Format(update_key, std::span<const i18n::Arg>(update_args));
    title = cat->Text("tray.updateStatus") + result;
  }
  if (row) row->SetTitle(title);
}

void Tray::Core::set_language(const i18n::Catalog& c) {
  std::vector<Created> rows;
  {
    std::lock_guard lock(mu);
    cat = &c;
    rows = lines;
  }
  // Puts the bare catalog titles on the stored rows, the version and update rows included, so
  // their values have to be rendered again below.
  for (const Created& row : rows) {
    row.item->SetTitle(c.Text(row.key));
    if (!row.hint.empty()) row.item->SetTooltip(c.Text(row.hint));
  }
  refresh_versions();
  apply();
  i18n::Key key;
  std::vector<i18n::Arg> args;
  {
    // Copied out first because set_update_status takes mu itself.
    std::lock_guard lock(mu);
    key = update_key;
    args = update_args;
  }
  set_update_status(std::move(key), std::move(args));
}

bool HostPresent() {
  return systray::HostPresent();
}

Tray::Tray(Handlers handlers, const i18n::Catalog& cat)
    : core_(std::make_shared<Core>(std::move(handlers), cat)) {}

Result<void> Tray::Run() {
  // Both callbacks own a reference to core. The second one cancels done, so watchers end with the
  // loop even when Quit was not called on the Tray.
  return core_->icon->Run([core = core_] { core->build(); }, [core = core_] { core->end(); });
}

const Signal& Tray::Ready() const {
  return core_->ready_signal;
}

void Tray::Quit() {
  // Ended first, so NextClick reports no further clicks while the loop winds down. A row's handler
  // may call this from its own watcher thread, since watchers are detached and not joined.
  core_->end();
  core_->icon->Quit();
}

void Tray::SetState(State state) {
  bool ready;
  {
    std::lock_guard lock(core_->mu);
    core_->state = std::move(state);
    ready = core_->ready;
  }
  if (ready) core_->apply();
}

void Tray::SetLanguage(const i18n::Catalog& cat) {
  core_->set_language(cat);
}

void Tray::SetUpdateStatus(i18n::Key key, std::vector<i18n::Arg> args) {
  core_->set_update_status(std::move(key), std::move(args));
}

void Tray::RefreshVersions() {
  core_->refresh_versions();
}

std::string Tray::String() const {
  std::lock_guard lock(core_->mu);
  return fmt::format("tray({})", tooltip(core_->state, *core_->cat));
}

}  // namespace tessarune::desktop::tray
