/*
 * Checks how a language is chosen and how texts are looked up and filled in. Normalize turns a
 * locale tag into "en", "zh" or nothing; Resolve and SystemLanguage take the first recognised
 * value from their sources and fall back to "zh". For then gives the catalog of that language,
 * where Text returns a raw text and Format and Errorf fill its placeholders. The last tests
 * compare the two catalogs key by key and pin texts whose exact blanks and line breaks matter.
 */
#include "desktop/i18n/i18n.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tessarune::desktop::i18n {
namespace {

using testing::ScopedEnv;

TEST(Normalize, RecognisesEnglishAndChineseTagsOnly) {
  const struct {
    std::string_view tag;
    // An empty pair of braces means no recognised language, which callers can tell apart from a
    // choice.
    std::optional<Lang> lang;
  } cases[] = {
      {"en", "en"},        {" EN-us ", "en"}, {"en_GB.UTF-8", "en"},
      {"zh", "zh"},        {"zh-Hant", "zh"}, {"zh_TW.UTF-8", "zh"},
      {"Hans", "zh"},      {"hant", "zh"},    {"cn", "zh"},
      {"de_DE.UTF-8", {}}, {"C.UTF-8", {}},   {"POSIX", {}},
      {"fr", {}},          {"", {}},          {"  ", {}},
      {"-en", {}},         {"english", {}},   {"e", {}},
  };
  // The quotes make an empty or blank tag visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.tag), c.lang) << '"' << c.tag << '"';
}

TEST(Resolve, TakesTheFirstRecognisedOfSettingVariableAndSystem) {
  const struct {
    std::string_view configured, env, system;
    // Filled even when no source is recognised: "fr", "de" and "xx" are all skipped and the result
    // is "zh".
    Lang want;
  } cases[] = {
      {"", "", "", "zh"},
      {"", "EN-us", "zh", "en"},  // the variable wins over a Chinese system
      {"zh", "EN-us", "en", "zh"},
      {"fr", "EN-us", "zh", "en"},  // an unknown setting is skipped, not an
                                    // error
      {"fr", "", "en", "en"},
      {"fr", "de", "xx", "zh"},
      {"en", "", "", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.configured, c.env, c.system), c.want)
        << c.configured << " / " << c.env << " / " << c.system;
  }
}

TEST(SystemLanguage, ReadsLcAllThenLcMessagesThenLang) {
  const struct {
    // Without a value the variable is unset, which differs from being set to an empty text.
    std::optional<std::string> lc_all, lc_messages, lang;
    Lang want;
  } cases[] = {
      {{}, {}, {}, "zh"},
      {{}, {}, "de_DE.UTF-8", "zh"},
      {{}, {}, "C.UTF-8", "zh"},
      {{}, {}, "POSIX", "zh"},
      {{}, {}, "en_US.UTF-8", "en"},
      {"C", "POSIX", "en_US.UTF-8", "en"},  // unrecognised values pass on to the next variable
      {"zh_CN.UTF-8", {}, "en_US.UTF-8", "zh"},
      {{}, "en_US.UTF-8", "zh_CN.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"LC_ALL", &c.lc_all}, {"LC_MESSAGES", &c.lc_messages}, {"LANG", &c.lang}};
    for (const auto& [name, value] : vars) {
      if (value->has_value()) {
        env.set(name, **value);
      } else {
        // Unset explicitly, or a locale from the machine that runs the tests would leak into the
        // case.
        env.unset(name);
      }
    }
    EXPECT_EQ(SystemLanguage(), c.want)
        << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(Catalog, ForGivesEnglishOnlyForEn) {
  EXPECT_EQ(For("en").Text("tray.quit"), "Quit");
  EXPECT_EQ(For("zh").Text("tray.quit"), "退出");
  EXPECT_EQ(For("fr").lang(), "zh");
  EXPECT_EQ(For("").Text("version.unknown"), "未知");
  // Tags have to go through Normalize first; "EN" given directly falls to the Chinese catalog like
  // any unknown value.
  EXPECT_EQ(For("EN").lang(), "zh") << "For takes a language, not a tag";
}

TEST(Catalog, MissingKeyShowsAsItself) {
  EXPECT_EQ(For("en").Text("tray.noSuchRow"), "tray.noSuchRow");
  // The key serves as the format here, so its own %d takes the 3.
  EXPECT_EQ(For("zh").Format("no.such %d", 3), "no.such 3") << "a missing key is formatted as its own text";
}

TEST(Catalog, FormatWithoutArgumentsKeepsTheVerbs) {
  // Without arguments the text comes back raw, and %d and %w are not marked as missing.
  EXPECT_EQ(For("en").Format("error.serviceDown"), "The service did not come up (tried %d ports): %w");
  EXPECT_EQ(For("en").Format("update.latest"), "Up to date (%s)");
}

TEST(Catalog, FormatFillsVerbsInOrder) {
  const Catalog& en = For("en");
  const Catalog& zh = For("zh");
  EXPECT_EQ(en.Format("message.localNewer", "v1.3.0", "v1.2.0"),
            "The local tessarune v1.3.0 is newer than the release v1.2.0 - no update needed.");
  EXPECT_EQ(zh.Format("message.foundVersion", "v2.0.0", "v1.0.0"),
            "发现 tessarune v2.0.0（当前 v1.0.0）。\n要下载并更新吗？");
  EXPECT_EQ(en.Format("error.serviceDown", 3, Error("health: no answer")),
            "The service did not come up (tried 3 ports): health: no answer");
  EXPECT_EQ(en.Format("update.found"), "New version %s");
  EXPECT_EQ(en.Format("update.found", 7), "New version 7") << "%s prints any kind";
  // Once there is at least one argument, a verb without a value is marked in the style of Go's fmt
  // package. A value of the wrong kind is marked too, with its type and text, instead of failing.
  EXPECT_EQ(en.Format("message.localNewer", "v1"),
            "The local tessarune v1 is newer than the release %!s(MISSING) - no update needed.");
  EXPECT_EQ(en.Format("error.serviceDown", "three", Error("x")),
            "The service did not come up (tried %!d(string=three) ports): x");
  // No such key exists, so the key is formatted as the text; "%%" prints one percent sign and
  // takes no argument.
  EXPECT_EQ(en.Format("100%% of %s", "it"), "100% of it");
}

TEST(Catalog, ErrorfWrapsTheCause) {
  const Error cause("init: exit status 1");
  const Error err = For("zh").Errorf("error.initFailed", cause);
  EXPECT_EQ(err.message(), "tessarune init 失败：init: exit status 1");
  // The cause stays reachable through the new error, so callers can still test for it after
  // translation.
  EXPECT_TRUE(is(err, cause));
  const Error plain = For("en").Errorf("error.binaryNotFound", "/x/bin/tessarune");
  EXPECT_EQ(plain.message(), "tessarune not found: neither /x/bin/tessarune nor one on PATH");
  // This text takes a plain value and no error, so there is no cause to carry.
  EXPECT_FALSE(plain.cause().has_value());
}

// The placeholders of a text, in order.
std::vector<std::string> verbs(std::string_view text) {
  static const std::regex verb("%[sdvw%]");
  std::vector<std::string> out;
  // The iterator works on std::string positions and keeps referring to them, so a named copy has
  // to live as long as the loop.
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), verb); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(Catalog, BothLanguagesHaveEveryKeyWithTheSamePlaceholders) {
  const std::vector<std::string_view> keys = Keys();
  // Adding or removing a key means changing this number as well.
  EXPECT_EQ(keys.size(), 58u);
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size()) << "keys are unique";
  for (std::string_view key : keys) {
    const std::string en = For("en").Text(key), zh = For("zh").Text(key);
    // Text returns the key itself when an entry is missing, so a different result proves that the
    // language has one.
    EXPECT_NE(en, key);
    EXPECT_NE(zh, key);
    // Arguments are filled in by position. A translation that swapped %s and %d would put values
    // in the wrong places, so the order must match, not just the set.
    EXPECT_EQ(verbs(en), verbs(zh)) << key;
    // Language names are written in their own language in both catalogs, so these two are expected
    // to be equal.
    if (key != "tray.language.en" && key != "tray.language.zh") {
      EXPECT_NE(en, zh) << key << " is translated";
    }
  }
}

TEST(Catalog, TextsThatOthersRelyOn) {
  const Catalog& en = For("en");
  const Catalog& zh = For("zh");
  // Line breaks and the trailing blank are part of the text, as the log path is put directly after
  // it.
  EXPECT_EQ(en.Text("dialog.log"), "\n\nLog: ");
  EXPECT_EQ(zh.Text("dialog.log"), "\n\n日志：");
  EXPECT_EQ(en.Text("tray.versionDesktop"), "desktop version: ") << "the trailing blank belongs to the text";
  EXPECT_EQ(zh.Text("tray.openProject"), "打开默认项目目录");
  EXPECT_EQ(zh.Text("error.serviceDown"), "服务起不来（试了 %d 个端口）：%w");
  EXPECT_EQ(zh.Text("tray.language.en"), "English");
  EXPECT_EQ(en.Text("tray.language.zh"), "中文");
  // The three parts are joined with nothing between them, so each has to bring its own line
  // breaks.
  EXPECT_EQ(en.Text("cli.title") + en.Text("cli.tray") + en.Text("cli.window"),
            "tessarune-desktop - the tray launcher for tessarune\n\nUsage:\n"
            "  tessarune-desktop              start the tray and the service\n"
            "  tessarune-desktop ui --url URL open the embedded window\n");
  EXPECT_EQ(zh.Text("cli.title"), "tessarune-desktop —— tessarune 的托盘启动器\n\n用法：\n");
}

}  // namespace
}  // namespace tessarune::desktop::i18n
