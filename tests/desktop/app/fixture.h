// The application in-process: its folders under a private XDG_CONFIG_HOME and HOME, the fake
// server as "tessarune" on a private PATH beside fake dialogs and openers, the real program
// started again for the window (it has no display, so it opens the address through the fake
// opener), and a view that records what the tray would show.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "desktop/app/core.h"
#include "desktop/proc/detached.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/fake_tessarune.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::app {

// What the tray would show, its texts in English.
class RecordingView final : public View {
 public:
  void SetState(tray::State state) override {
    std::lock_guard lock(mu_);
    states_.push_back(std::move(state));
  }
  void SetUpdateStatus(i18n::Key key, std::vector<i18n::Arg> args) override {
    std::lock_guard lock(mu_);
    updates_.push_back(i18n::For("en").Format(key, std::span<const i18n::Arg>(args)));
  }
  void SetLanguage(const i18n::Catalog& cat) override {
    std::lock_guard lock(mu_);
    languages_.push_back(cat.lang());
  }
  void RefreshVersions() override {
    std::lock_guard lock(mu_);
    ++refreshes_;
  }
  void Quit() override {}

  // "status.running 127.0.0.1:<port>", "status.stopped (signal: killed)" for each state shown, in
  // order.
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const tray::State& s : states_) {
      out.push_back(s.Status + (s.Addr.empty() ? "" : " " + s.Addr) +
                    (s.Detail.empty() ? "" : " (" + s.Detail + ")"));
    }
    return out;
  }
  std::string last_state() const {
    auto all = states();
    return all.empty() ? "" : all.back();
  }
  std::vector<std::string> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::string> languages() const {
    std::lock_guard lock(mu_);
    return languages_;
  }
  int refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tray::State> states_;
  std::vector<std::string> updates_, languages_;
  int refreshes_ = 0;
};

class AppTest : public ::testing::Test {
 protected:
  explicit AppTest(const std::string& switches = "") : server(switches) {
    env.set("XDG_CONFIG_HOME", dir / "config")
        .set("HOME", dir / "home")
        .set("PATH", fake.bin())
        .set("TMPDIR", dir / "tmp")
        .set("TESSARUNE_DESKTOP_LANG", "en")
        .unset("TESSARUNE_ROOT")
        .unset("DISPLAY")
        .unset("WAYLAND_DISPLAY");
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(proxy);
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_symlink(testing::FakeTessarune::program(), fake.bin() + "/tessarune");
    fake.add("xdg-open");
  }

  // The windows and watchdogs the application started end once its server is stopped; the test
  // ends after them and their waiters.
  ~AppTest() override { EXPECT_TRUE(proc::WaitDetached(std::chrono::seconds(60))); }

  // The application with its log and settings open, showing through view.
  std::shared_ptr<App::Core> make(Options opts = {}) {
    if (opts.Program.empty()) opts.Program = DESKTOP_BIN;
    auto core = App::Core::New(opts);
    EXPECT_TRUE(core) << core.error().message();
    if (!core) return nullptr;
    auto opened = (*core)->open(Context());
    EXPECT_TRUE(opened) << opened.error().message();
    (*core)->view = view;
    return *core;
  }

  std::string root() const { return dir / "config/tessarune-desktop"; }
  std::string base() const { return dir / "home/.tessarune"; }
  std::string log() const { return dir.read("config/tessarune-desktop/logs/desktop.log"); }
  bool logged(std::string_view part) const { return text::contains(log(), part); }
  bool eventually_logged(std::string_view part) const {
    return testing::eventually([&] { return logged(part); });
  }

  // A managed server program: "version" prints version, anything else runs the fake server.
  std::string managed(const std::string& version) const {
    return "#!/bin/sh\nif [ \"$1\" = version ]; then echo '" + version + "'; exit 0; fi\nexec '" +
           testing::FakeTessarune::program() + "' \"$@\"\n";
  }
  void install(const std::string& script) const {
    const std::string path = dir.write("config/tessarune-desktop/bin/tessarune", script);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // The runs of a fake that served (not --help, version or init).
  static std::vector<testing::FakeCall> serves(const testing::FakeTessarune& fake) {
    std::vector<testing::FakeCall> out;
    for (auto& call : fake.calls()) {
      if (call.argv.size() == 5 && call.argv[1] == "--tessarune-root") out.push_back(call);
    }
    return out;
  }

  testing::TempDir dir;
  testing::FakePrograms fake;
  testing::FakeTessarune server;
  testing::ScopedEnv env;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

}  // namespace tessarune::desktop::app
