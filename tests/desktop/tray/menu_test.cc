// The menu built against a recording builder, in both languages.
#include "desktop/tray/menu.h"

#include <gtest/gtest.h>

#include "desktop/tray/tray.h"

namespace tessarune::desktop::tray {
namespace {

// A row as the recording builder saw it made and changed.
struct Recorded final : Item {
  std::string kind;  // "item", "sub" or "separator"
  std::string title, tooltip;
  // Separators never change this default, which is why their expected rows read enabled but not
  // watched.
  bool enabled = true;
  bool watched = false;
  std::function<void()> handler;
  // Not owning: it stays valid because the builder's rows keep the parent alive.
  Recorded* parent = nullptr;
  void SetTitle(std::string_view t) override { title = t; }
  void SetTooltip(std::string_view t) override { tooltip = t; }
  void SetEnabled(bool e) override { enabled = e; }
};

// Stands in for the real menu. Each call appends one row, so an index into rows is the build order
// with separators and sub-items counted. The pointers it hands out are the same objects it keeps,
// which lets a test compare what BuildWith remembered with a row by identity.
class RecordingBuilder final : public Builder {
 public:
  ItemPtr item(const Entry& entry) override { return add("item", entry, nullptr); }
  void separator() override {
    rows.push_back(std::make_shared<Recorded>());
    rows.back()->kind = "separator";
  }
  ItemPtr sub(const ItemPtr& parent, const Entry& entry) override {
    // The cast holds because the items a caller can pass back were made by add, which creates
    // nothing but Recorded.
    return add("sub", entry, static_cast<Recorded*>(parent.get()));
  }
  void watch(const ItemPtr& item, const std::function<void()>& handler) override {
    auto& row = static_cast<Recorded&>(*item);
    EXPECT_FALSE(row.watched) << row.title << " is watched once";
    // An empty function converts to false, so a watch call without a real handler still leaves the
    // row unwatched.
    row.watched = static_cast<bool>(handler);
    row.handler = handler;
  }

  std::vector<std::shared_ptr<Recorded>> rows;  // in build order, sub-items after their parent

 private:
  ItemPtr add(std::string kind, const Entry& entry, Recorded* parent) {
    auto row = std::make_shared<Recorded>();
    row->kind = std::move(kind);
    row->title = entry.title;
    row->tooltip = entry.tooltip;
    row->parent = parent;
    rows.push_back(row);
    return row;
  }
};

// Records which handlers ran, in order. The functions from handlers() capture this, so the Clicks
// object has to stay in place for as long as the menu built from them may call it.
struct Clicks {
  std::vector<std::string> called;
  std::vector<std::string> languages;
  Handlers handlers() {
    // The inner lambda copies name, since the parameter is gone by the time a row is clicked.
    auto named = [this](std::string name) { return [this, name] { called.push_back(name); }; };
    return Handlers{.OpenUI = named("OpenUI"),
                    .OpenBase = named("OpenBase"),
                    .OpenConfig = named("OpenConfig"),
                    .OpenProject = named("OpenProject"),
                    .OpenLogs = named("OpenLogs"),
                    .Restart = named("Restart"),
                    .CheckUpdate = named("CheckUpdate"),
                    .Quit = named("Quit"),
                    .Versions =
                        [] {
                          return std::pair<std::string, std::string>{"v0.2.6", "v1.0.0"};
                        },
                    .SetLanguage = [this](const i18n::Lang& l) { languages.push_back(l); }};
  }
};

// kind, title, tooltip, enabled, watched: the menu top to bottom.
using Row = std::tuple<std::string, std::string, std::string, bool, bool>;

std::vector<Row> rows_of(const RecordingBuilder& b) {
  std::vector<Row> out;
  for (const auto& r : b.rows) out.emplace_back(r->kind, r->title, r->tooltip, r->enabled, r->watched);
  return out;
}

TEST(Menu, ThirteenRowsInEnglish) {
  Clicks clicks;
  RecordingBuilder b;
  // Versions returns real values here, yet the version rows are expected to end after the colon:
  // building the menu does not fill them in.
  const Built built = BuildWith(b, Entries(i18n::For("en"), clicks.handlers()));
  const std::vector<Row> want = {
      {"item", "Open interface", "Open the tessarune interface", true, true},
      {"separator", "", "", true, false},
      {"item", "Open tessarune base", "Open tessarune's base directory", true, true},
      {"item", "Open config folder", "Open tessarune's configuration root", true, true},
      {"item", "Open project folder", "Open the working directory of sessions that belong to no project",
       true, true},
      {"item", "Open logs", "Open the desktop's log directory", true, true},
      {"separator", "", "", true, false},
      {"item", "Restart service", "Restart the tessarune service (it picks a new port)", true, true},
      {"item", "Check for updates", "Ask GitHub whether a newer tessarune exists", true, true},
      {"item", "Version info",
       "The desktop's and tessarune's versions, and the result of the last update check", true, false},
      {"sub", "desktop version: ", "The desktop's own version", false, false},
      {"sub", "tessarune version: ", "The version of the running tessarune", false, false},
      {"sub", "Update check: ", "The result of the last update check", false, false},
      {"item", "Language", "The language of the interface", true, false},
      {"sub", "中文", "", true, true},
      {"sub", "English", "", true, true},
      {"separator", "", "", true, false},
      {"item", "Quit", "Stop the tessarune service and leave", true, true},
  };
  EXPECT_EQ(rows_of(b), want);
  size_t top = 0, watched = 0;
  for (const auto& r : b.rows) {
    // Adds 1 for each row without a parent: 18 rows less 3 version rows and 2 language rows leaves
    // 13.
    top += r->parent == nullptr;
    watched += r->watched;
  }
  EXPECT_EQ(top, 13u);
  EXPECT_EQ(watched, 10u);

  // 18 rows less 3 separators. From here on an index into lines differs from one into rows:
  // lines[12] is rows[14], as two separators come before it.
  EXPECT_EQ(built.lines.size(), 15u) << "every row but the separators is remembered";
  EXPECT_EQ(built.lines[0].key, "tray.openUI");
  EXPECT_EQ(built.lines[0].hint, "tray.openUI.hint");
  EXPECT_EQ(built.lines[12].key, "tray.language.zh");
  EXPECT_EQ(built.lines[12].hint, "") << "the language rows have no tooltip key";
  EXPECT_EQ(built.open_ui, b.rows[0]);
  EXPECT_EQ(built.version_desktop, b.rows[10]);
  EXPECT_EQ(built.version_server, b.rows[11]);
  EXPECT_EQ(built.update_status, b.rows[12]);
  EXPECT_EQ(b.rows[10]->parent, b.rows[9].get());
}

TEST(Menu, RowsCallTheirHandlers) {
  Clicks clicks;
  RecordingBuilder b;
  BuildWith(b, Entries(i18n::For("en"), clicks.handlers()));
  for (const auto& r : b.rows) {
    // Unwatched rows hold an empty function, and calling one would throw std::bad_function_call.
    // The order of the names below also proves that each handler sits on its own row, not merely
    // that all were called.
    if (r->watched) r->handler();
  }
  EXPECT_EQ(clicks.called, (std::vector<std::string>{"OpenUI", "OpenBase", "OpenConfig", "OpenProject",
                                                     "OpenLogs", "Restart", "CheckUpdate", "Quit"}));
  EXPECT_EQ(clicks.languages, (std::vector<std::string>{"zh", "en"}));
}

TEST(Menu, ChineseTitlesAndAbsentHandlers) {
  RecordingBuilder b;
  // The handlers not named here stay empty functions, which is the case under test.
  Handlers some{.Quit = [] {}};
  BuildWith(b, Entries(i18n::For("zh"), some));
  ASSERT_EQ(b.rows.size(), 18u);
  EXPECT_EQ(b.rows[0]->title, "打开界面");
  EXPECT_FALSE(b.rows[0]->watched) << "a row without a handler is not watched";
  EXPECT_TRUE(b.rows[0]->enabled) << "but a top row stays enabled";
  EXPECT_EQ(b.rows[4]->title, "打开默认项目目录");
  EXPECT_EQ(b.rows[12]->title, "检查更新：");
  EXPECT_EQ(b.rows[14]->title, "中文");
  EXPECT_EQ(b.rows[15]->title, "English");
  EXPECT_TRUE(b.rows[14]->watched) << "the language rows are watched without a SetLanguage handler";
  // The click has to survive the empty SetLanguage: calling that function unchecked would throw
  // and fail the test.
  b.rows[14]->handler();  // and do nothing
  EXPECT_EQ(b.rows[17]->title, "退出");
  EXPECT_TRUE(b.rows[17]->watched);
}

TEST(Tray, StringShowsTheTooltip) {
  // Run is not called here, so the text has to come from the state the tray keeps, without any
  // menu on screen.
  Tray tray(Handlers{}, i18n::For("en"));
  EXPECT_EQ(tray.String(), "tray(tessarune-desktop)");
  tray.SetState(State{.Status = "status.starting"});
  EXPECT_EQ(tray.String(), "tray(tessarune-desktop · Starting)");
  // The address goes between the name and the status, and parts that are empty leave no separator
  // behind, as the line with only a status shows.
  tray.SetState(State{.Status = "status.running", .Addr = "127.0.0.1:4242"});
  EXPECT_EQ(tray.String(), "tray(tessarune-desktop · 127.0.0.1:4242 · Running)");
  // No new state is set: the stored status key is translated again, while the address stays as it
  // was.
  tray.SetLanguage(i18n::For("zh"));
  EXPECT_EQ(tray.String(), "tray(tessarune-desktop · 127.0.0.1:4242 · 运行中)");
  EXPECT_FALSE(tray.Ready().is_closed()) << "nothing is built before the tray loop runs";
}

}  // namespace
}  // namespace tessarune::desktop::tray
