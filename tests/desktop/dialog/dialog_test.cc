/*
 * Drives ShowConfirm, ShowInfo and ShowError with fake zenity and kdialog programs that exit as
 * told and record their arguments. A test adds the fakes, points PATH at their directory, shows a
 * dialog and then inspects the recorded calls. zenity comes first; kdialog follows when zenity is
 * absent, cannot start or exits with anything but 0. Most tests therefore let zenity fail, to see
 * the arguments of both programs in one run. PATH belongs to the whole process, so it must be set
 * before a dialog is shown.
 */
#include "desktop/dialog/dialog.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fake_programs.h"
#include "support/scoped_env.h"

namespace tessarune::desktop::dialog {
namespace {

using testing::FakePrograms;
using testing::ScopedEnv;
using Args = std::vector<std::string>;

// PATH names just the fake directory, so dialog programs installed on the machine are not found.
// With no fake added, both programs count as absent. Since fake_ is declared before env_, it is
// destroyed after it.
class Dialogs : public ::testing::Test {
 protected:
  Dialogs() { env_.set("PATH", fake_.bin()); }

  FakePrograms fake_;
  ScopedEnv env_;
  const i18n::Catalog& en_ = i18n::For("en");
};

TEST_F(Dialogs, ConfirmFallsThroughToKdialogWhenZenitySaysNo) {
  const struct {
    int zenity, kdialog;  // exit status; -1 absent, -2 present but cannot start
    bool yes;
    // The programs that really ran, in order. One that cannot start leaves no record: {-2, 0}
    // expects kdialog alone.
    std::vector<std::string> asked;
  } cases[] = {
      {0, 0, true, {"zenity"}},   {1, 0, true, {"zenity", "kdialog"}}, {1, 1, false, {"zenity", "kdialog"}},
      {-2, 0, true, {"kdialog"}}, {-1, 0, true, {"kdialog"}},          {-1, 1, false, {"kdialog"}},
      {5, -1, false, {"zenity"}}, {0, -1, true, {"zenity"}},           {-1, -1, false, {}},
  };
  for (const auto& c : cases) {
    // A fresh set for each case keeps the calls of earlier cases out of the record; env then
    // overrides the fixture's PATH.
    FakePrograms fake;
    ScopedEnv env;
    env.set("PATH", fake.bin());
    // A status of -1 meets neither condition, so that program is not created at all.
    for (const auto& [name, status] : {std::pair{"zenity", c.zenity}, std::pair{"kdialog", c.kdialog}}) {
      if (status == -2) fake.add_broken(name);
      if (status >= 0) fake.add(name, status);
    }
    SCOPED_TRACE(::testing::Message() << "zenity " << c.zenity << ", kdialog " << c.kdialog);
    EXPECT_EQ(ShowConfirm(en_, "Found tessarune v2 (running v1).\nDownload and update?"), c.yes);
    std::vector<std::string> asked;
    for (const auto& call : fake.calls()) asked.push_back(call.program);
    EXPECT_EQ(asked, c.asked);
  }
}

// zenity says no or fails, so each dialog is asked of both programs, each with its own options.
TEST_F(Dialogs, EachDialogReachesBothProgramsWithTheirOwnOptions) {
  const std::string question = "发现 tessarune v2（当前 v1）。\n要下载并更新吗？";
  const std::string info = "tessarune v1.2.0 is already the newest version.";
  const struct {
    // Anything but 0, so that kdialog is reached too.
    int zenity_exit;
    std::function<void()> show;
    // zenity takes the title and text joined to their options by "=", kdialog takes them as
    // separate arguments.
    Args zenity, kdialog;
  } cases[] = {
      {1,
       [&] { EXPECT_TRUE(ShowConfirm(i18n::For("zh"), question)); },
       {"--question", "--title=tessarune 更新", "--text=" + question},
       {"--title", "tessarune 更新", "--yesno", question}},
      {5,
       [&] { ShowInfo(en_, info); },
       {"--info", "--title=tessarune update", "--text=" + info},
       {"--title", "tessarune update", "--msgbox", info}},
      {1,
       [&] { ShowError(en_, "/l/desktop.log", Error("health: no answer")); },
       {"--error", "--title=tessarune failed to start", "--text=health: no answer\n\nLog: /l/desktop.log"},
       {"--title", "tessarune failed to start", "--error", "health: no answer\n\nLog: /l/desktop.log"}},
  };
  for (const auto& c : cases) {
    FakePrograms fake;
    ScopedEnv env;
    env.set("PATH", fake.bin());
    fake.add("zenity", c.zenity_exit);
    fake.add("kdialog", 0);
    c.show();
    const auto calls = fake.calls();
    // The checks below index both calls, so a wrong count has to end the test here.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, "zenity");
    EXPECT_EQ(calls[0].args, c.zenity);
    EXPECT_EQ(calls[1].program, "kdialog");
    EXPECT_EQ(calls[1].args, c.kdialog);
  }
}

TEST_F(Dialogs, ErrorShowsTheErrorAndTheLogPath) {
  fake_.add("zenity", 0);
  // kdialog is present and would succeed, so one recorded call proves that it was not asked.
  fake_.add("kdialog", 0);
  ShowError(en_, "/home/u/.config/tessarune-desktop/logs/desktop.log",
            Error("proc: start /x: exec: no such file"));
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u) << "a zero exit of zenity ends the dialog";
  EXPECT_EQ(calls[0].args, (Args{"--error", "--title=tessarune failed to start",
                                 "--text=proc: start /x: exec: no such file\n\nLog: "
                                 "/home/u/.config/tessarune-desktop/logs/desktop.log"}));
}

// zenity reads --text as Pango markup: an answer body in an error must show as it is, not be
// taken for markup (or make zenity refuse the text).
TEST_F(Dialogs, ZenityGetsTheTextEscapedForMarkupAndKdialogAsItIs) {
  fake_.add("zenity", 1);
  fake_.add("kdialog", 0);
  ShowError(en_, "/l/desktop.log", Error("release: 404 <html><b>Not Found</b> & more"));
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The & has to be escaped before the angle brackets, or "<" would end up as "&amp;lt;".
  EXPECT_EQ(calls[0].args[2],
            "--text=release: 404 &lt;html&gt;&lt;b&gt;Not Found&lt;/b&gt; &amp; more\n\nLog: /l/desktop.log");
  EXPECT_EQ(calls[1].args, (Args{"--title", "tessarune failed to start", "--error",
                                 "release: 404 <html><b>Not Found</b> & more\n\nLog: /l/desktop.log"}));
}

// An error that quotes a 1 MiB answer would be an argument too long to start zenity or kdialog
// with: no dialog at all. The text is cut to 4 KiB on a character boundary, the log path kept.
TEST_F(Dialogs, LongTextsAreCutToFourKilobytes) {
  constexpr size_t kMax = 4096;
  const std::string body(1 << 20, 'x');
  // The prefix has 30 bytes and "é" takes two in UTF-8, so the text has 30 + 3000 + 2 * 2000 =
  // 7030 bytes, well over the limit. The string constructor repeats a single char, hence the loop
  // for the two-byte letter.
  const std::string accented = "release: GitHub answered 500: " + std::string(3000, 'a') + [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* what;
    std::function<void()> show;
    // For an error, ends includes the log path: the error text gives way to the limit, the path
    // does not.
    std::string starts, ends;
    bool cut = true;
  };
  const Case cases[] = {
      {"a 1 MiB error",
       [&] { ShowError(en_, "/l/desktop.log", Error("release: GitHub answered 500: " + body)); },
       "release: GitHub answered 500: xxx", "x…\n\nLog: /l/desktop.log"},
      {"an error cut inside a character", [&] { ShowError(en_, "/l/desktop.log", Error(accented)); },
       "release: GitHub answered 500: aaa", "é…\n\nLog: /l/desktop.log"},
      {"a long question", [&] { (void)ShowConfirm(en_, body); }, "xxx", "x…"},
      {"a short text", [&] { ShowInfo(en_, "tessarune v1 is already the newest version."); },
       "tessarune v1 is already the newest version.", "version.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fake;
    ScopedEnv env;
    env.set("PATH", fake.bin());
    fake.add("zenity", 1);
    fake.add("kdialog", 0);
    c.show();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u) << "both programs ran";
    // With the option name removed, both programs' texts can go through the same checks. None of
    // the texts holds a character that markup escaping would lengthen.
    const std::string zenity = calls[0].args.at(2).substr(std::string("--text=").size());
    const std::string kdialog = calls[1].args.at(3);
    for (const std::string& text : {zenity, kdialog}) {
      EXPECT_LE(text.size(), kMax);
      EXPECT_TRUE(text::valid_utf8(text));
      EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 60);
      // The short text has 43 bytes; without the minimum, size() - 60 would wrap around and substr
      // would throw.
      EXPECT_TRUE(text.ends_with(c.ends)) << text.substr(text.size() - std::min<size_t>(text.size(), 60));
    }
    if (c.cut) {
      // The upper bound alone would accept a text cut far too short. At least 4089 of the 4096
      // bytes must be used, which leaves a little room for stopping at a character boundary.
      EXPECT_GT(kdialog.size(), kMax - 8) << "as much as fits is shown";
    }
  }
}

TEST_F(Dialogs, WithNeitherProgramNothingIsShown) {
  ShowError(en_, "/l", Error("x"));
  ShowInfo(en_, "y");
  // With nobody to ask, the answer is no, so a missing dialog program does not count as consent.
  EXPECT_FALSE(ShowConfirm(en_, "z"));
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace tessarune::desktop::dialog
