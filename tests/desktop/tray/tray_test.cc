// The real tray, over libayatana-appindicator and GTK, against a StatusNotifierWatcher of the
// test's own on a private bus: the item registers, its D-Bus menu shows the rows, clicks run the
// handlers and a language switch re-renders.
#include "desktop/tray/tray.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_sni_watcher.h"
#include "support/xvfb_session.h"

namespace tessarune::desktop::tray {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSniWatcher;
using Row = FakeSniWatcher::MenuRow;

class RealTray : public ::testing::Test {
 protected:
  // The menu's rows, once it has n of them.
  std::vector<Row> rows(size_t n = 13) {
    std::vector<Row> got;
    (void)eventually([&] {
      auto menu = watcher_->Layout(item_);
      got = menu ? menu->children : std::vector<Row>{};
      return got.size() == n;
    });
    return got;
  }
  // Waits until the menu satisfies pred.
  bool menu_shows(const std::function<bool(const std::vector<Row>&)>& pred) {
    return eventually([&] {
      auto menu = watcher_->Layout(item_);
      return menu && pred(menu->children);
    });
  }
  bool title_is(const std::string& want) {
    return eventually([&] { return watcher_->Property(item_, "Title") == want; });
  }
  static std::vector<std::string> labels(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.type == "separator" ? "-" : r.label);
    return out;
  }

  // Starts the tray loop on a thread of its own and waits for its item on the bus.
  void start(Tray& tray) {
    loop_ = std::thread([&] { result_ = tray.Run(); });
    ASSERT_TRUE(tray.Ready().wait_for(30s));
    auto item = watcher_->WaitItem();
    ASSERT_TRUE(item) << "the tray's item registers with the watcher";
    item_ = *item;
  }
  void stop(Tray& tray) {
    tray.Quit();
    loop_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  std::optional<FakeSniWatcher> watcher_;
  FakeSniWatcher::ItemAddress item_;
  std::thread loop_;
  Result<void> result_;
};

TEST_F(RealTray, ShowsTheMenuRunsClicksAndSwitchesLanguage) {
  if (!testing::InXvfbSession()) return;
  watcher_.emplace();
  std::atomic<int> logs{0}, versions{0};
  std::vector<std::string> languages;
  std::mutex mu;
  Tray* self = nullptr;
  Handlers handlers{.OpenLogs = [&] { ++logs; },
                    .Versions =
                        [&] {
                          ++versions;
                          return std::pair<std::string, std::string>{"v0.2.6", ""};
                        },
                    .SetLanguage =
                        [&](const i18n::Lang& lang) {
                          {
                            std::lock_guard lock(mu);
                            languages.push_back(lang);
                          }
                          self->SetLanguage(i18n::For(lang));
                        }};
  Tray tray(handlers, i18n::For("en"));
  self = &tray;
  ASSERT_NO_FATAL_FAILURE(start(tray));

  std::vector<Row> menu = rows();
  EXPECT_EQ(labels(menu),
            (std::vector<std::string>{"Open interface", "-", "Open tessarune base", "Open config folder",
                                      "Open project folder", "Open logs", "-", "Restart service",
                                      "Check for updates", "Version info", "Language", "-", "Quit"}));
  EXPECT_TRUE(title_is("tessarune-desktop"));
  EXPECT_EQ(watcher_->Property(item_, "Id"), "tessarune-desktop");
  EXPECT_FALSE(menu[0].enabled) << "no address yet";
  EXPECT_EQ(menu[9].children_display, "submenu");
  ASSERT_TRUE(menu_shows([](const std::vector<Row>& m) {
    return m[9].children.size() == 3 && m[9].children[0].label == "desktop version: v0.2.6";
  }));
  menu = rows();
  EXPECT_EQ(labels(menu[9].children),
            (std::vector<std::string>{"desktop version: v0.2.6", "tessarune version: …", "Update check: "}));
  for (const auto& r : menu[9].children) EXPECT_FALSE(r.enabled) << r.label << " only shows text";
  EXPECT_EQ(labels(menu[10].children), (std::vector<std::string>{"中文", "English"}));
  for (const auto& r : menu[10].children) EXPECT_TRUE(r.enabled);

  EXPECT_TRUE(HostPresent());
  tray.SetState(State{.Status = "status.stopped", .Detail = "signal: killed"});
  EXPECT_TRUE(title_is("tessarune-desktop · Stopped · signal: killed"));
  tray.SetState(State{.Status = "status.running", .Addr = "127.0.0.1:4242"});
  EXPECT_TRUE(title_is("tessarune-desktop · 127.0.0.1:4242 · Running"));
  EXPECT_TRUE(menu_shows([](const std::vector<Row>& m) { return m[0].enabled; }));
  tray.SetUpdateStatus("update.latest", {"v1.2.0"});
  EXPECT_TRUE(menu_shows([](const std::vector<Row>& m) {
    return m[9].children[2].label == "Update check: Up to date (v1.2.0)";
  }));

  ASSERT_TRUE(watcher_->Click(item_, menu[5].id));
  EXPECT_TRUE(eventually([&] { return logs == 1; }));

  const int versions_before = versions;
  ASSERT_TRUE(watcher_->Click(item_, menu[10].children[0].id));  // 中文
  EXPECT_TRUE(title_is("tessarune-desktop · 127.0.0.1:4242 · 运行中"));
  EXPECT_TRUE(menu_shows([](const std::vector<Row>& m) {
    return m[0].label == "打开界面" && m[4].label == "打开默认项目目录" && m[12].label == "退出" &&
           m[9].children[0].label == "桌面端版本：v0.2.6" && m[9].children[1].label == "tessarune 版本：…" &&
           m[9].children[2].label == "检查更新：已是最新（v1.2.0）" && m[10].children[1].label == "English";
  })) << "every row, the version rows and the update row re-render";
  EXPECT_GT(versions, versions_before) << "the versions are read again";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(languages, std::vector<std::string>{"zh"});
  }
  stop(tray);
}

// A click that comes while its row's handler still runs is dropped, not queued.
TEST_F(RealTray, AClickWhileTheHandlerRunsIsDropped) {
  if (!testing::InXvfbSession()) return;
  watcher_.emplace();
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  Handlers handlers{.Restart = [&] {
    if (++runs == 1) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
  }};
  Tray tray(handlers, i18n::For("en"));
  ASSERT_NO_FATAL_FAILURE(start(tray));
  const int32_t restart = rows()[7].id;

  ASSERT_TRUE(watcher_->Click(item_, restart));
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  ASSERT_TRUE(watcher_->Click(item_, restart));  // while the first still runs
  // The loop has handled that click once a change made after it shows.
  tray.SetUpdateStatus("update.checking");
  ASSERT_TRUE(menu_shows(
      [](const std::vector<Row>& m) { return m[9].children[2].label == "Update check: Checking…"; }));
  release = true;

  // The row listens again: a later click runs the handler once more (a click that reaches the
  // row in the moment before it listens again is dropped too, so it is sent until one is heard).
  for (int i = 0; i < 20 && runs < 2; ++i) {
    ASSERT_TRUE(watcher_->Click(item_, restart));
    (void)eventually([&] { return runs >= 2; }, 3s);
  }
  tray.SetUpdateStatus("");
  ASSERT_TRUE(
      menu_shows([](const std::vector<Row>& m) { return m[9].children[2].label == "Update check: …"; }));
  EXPECT_EQ(runs, 2) << "the click that came during the first run was not kept for later";
  stop(tray);
}

// Without a StatusNotifierWatcher on the bus no host shows the tray.
TEST_F(RealTray, WithoutAWatcherNoHostIsPresent) {
  if (!testing::InXvfbSession()) return;
  EXPECT_FALSE(HostPresent());
  watcher_.emplace();
  EXPECT_TRUE(HostPresent());
  watcher_.reset();
  EXPECT_TRUE(eventually([] { return !HostPresent(); })) << "the name is given up with the watcher";
}

TEST_F(RealTray, QuitBeforeTheLoopEndsItAtOnce) {
  if (!testing::InXvfbSession()) return;
  Tray tray(Handlers{}, i18n::For("en"));
  tray.Quit();
  EXPECT_TRUE(tray.Run());
  EXPECT_FALSE(tray.Ready().is_closed());
}

}  // namespace
}  // namespace tessarune::desktop::tray
