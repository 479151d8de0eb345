// The system-tray icon: a StatusNotifierItem with a D-Bus menu, over libayatana-appindicator and
// GTK 3. One Icon per process.
//
// Everything but Run may be called from any thread, also before the tray loop runs: changes are
// handed to the loop's thread in the order they were made, and once the loop has ended they are
// dropped. Hosts of the StatusNotifierItem show its Title on hover; the item has no tooltip of its
// own, so a tooltip, once set, is what the Title shows.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::desktop::systray {

class Icon;

// Whether a StatusNotifierWatcher owns its name on the session bus now: without one no host shows
// the icon (its menu included). False without a session bus.
bool HostPresent();

// One menu row.
class Item : public std::enable_shared_from_this<Item> {
 public:
  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  void SetEnabled(bool enabled);

  // Waits for a click: true for one, false once done ends or the tray loop has ended. A click is
  // delivered only to a caller waiting here; one that comes while nobody waits is dropped.
  bool NextClick(const Context& done);

  struct Widget;

 private:
  friend class Icon;
  explicit Item(std::weak_ptr<Icon> icon);
  static void activated(void* row, void* item);  // GTK's "activate", on the loop's thread
  void offer();
  void end();

  std::weak_ptr<Icon> icon_;
  std::shared_ptr<Widget> widget_;  // touched on the loop's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, clicked_ = false, ended_ = false;
};

class Icon : public std::enable_shared_from_this<Icon> {
 public:
  // id names the item on the bus.
  static std::shared_ptr<Icon> Make(std::string id);
  ~Icon();

  // Runs the tray loop on the calling thread until Quit: on_ready is called on a thread of its
  // own once the icon exists, on_exit after the loop has ended. Fails when GTK cannot start (no
  // display); on_exit is called then too.
  Result<void> Run(std::function<void()> on_ready, std::function<void()> on_exit);
  // Ends the tray loop; before Run, Run returns at once.
  void Quit();

  void SetIcon(std::span<const unsigned char> png);
  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  std::shared_ptr<Item> AddItem(std::string_view title, std::string_view tooltip);
  std::shared_ptr<Item> AddSubItem(const std::shared_ptr<Item>& parent, std::string_view title,
                                   std::string_view tooltip);
  void AddSeparator();

  struct Loop;

 private:
  friend class Item;
  explicit Icon(std::string id);
  // Runs fn on the loop's thread, in order with the other changes; dropped once the loop ended.
  void post(std::function<void(Loop&)> fn);
  std::shared_ptr<Item> add(const std::shared_ptr<Item>& parent, std::string_view title,
                            std::string_view tooltip);

  std::mutex mu_;
  std::string id_;
  bool running_ = false, ended_ = false, quit_asked_ = false;
  std::unique_ptr<Loop> loop_;  // the GTK side, used on the loop's thread only
};

}  // namespace tessarune::desktop::systray
