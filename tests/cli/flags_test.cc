/*
 * Checks how FlagSet turns command-line arguments into values, errors and a help listing. Flags
 * are bound to variables by address; parse writes through those pointers and leaves the arguments
 * it did not take in args(). Parsed does this once for a set with one flag of each kind, and the
 * two table tests compare its fields or its error with what each case expects. The tests for help
 * words and for the listing make their own sets, because they depend on which names are
 * registered.
 */
#include "cli/flags.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarune::cli {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// One set with a flag of every kind, and what a parse left in it.
struct Parsed {
  std::string s = "def";
  bool b = false;
  int64_t n = 7;
  Duration d = 5s;
  Strings rest;
  std::optional<std::string> error;

  // The set is gone when the constructor ends, but its pointers lead to the fields of this object,
  // so the values stay. The remaining arguments are read after a failed parse too.
  explicit Parsed(const Strings& args) {
    FlagSet set("test");
    set.string_var(&s, "s", "def", "a text");
    set.bool_var(&b, "b", false, "a switch");
    set.int_var(&n, "n", 7, "a number");
    set.duration_var(&d, "d", 5s, "a duration");
    if (auto r = set.parse(args); !r) error = r.error().message();
    rest = set.args();
  }
};

// The initial values repeat the defaults registered in Parsed and have to stay equal to them. A
// case then names just the fields its arguments change, and the others are checked to be
// untouched.
struct ValueCase {
  Strings args;
  std::string s = "def";
  bool b = false;
  int64_t n = 7;
  Duration d = 5s;
  Strings rest;
};

// The name ends at the first "=", so "--s=x=y" gives "x=y", and "-s=" is an empty value rather
// than a missing one. When a flag is repeated the last one counts: "-b", "-b=False" ends as false.
TEST(Flags, ParsesValuesInEveryForm) {
  const ValueCase cases[] = {
      {.args = {}},
      {.args = {"-s", "x"}, .s = "x"},
      {.args = {"--s", "x"}, .s = "x"},
      {.args = {"-s=x"}, .s = "x"},
      {.args = {"--s=x=y"}, .s = "x=y"},
      {.args = {"-s="}, .s = ""},
      // The next argument is the value even when it looks like a flag.
      {.args = {"-s", "-b"}, .s = "-b"},
      {.args = {"-s", "a", "--s", "b"}, .s = "b"},
      {.args = {"-b"}, .b = true},
      {.args = {"--b=true"}, .b = true},
      {.args = {"-b=T"}, .b = true},
      {.args = {"-b=1"}, .b = true},
      {.args = {"-b", "-b=False"}, .b = false},
      {.args = {"-b=0"}, .b = false},
      // A switch never takes the next argument: it ends the flags.
      {.args = {"-b", "false"}, .b = true, .rest = {"false"}},
      {.args = {"-n", "42"}, .n = 42},
      {.args = {"--n=-3"}, .n = -3},
      {.args = {"-d", "1m30s"}, .d = 90s},
      {.args = {"--d=200ms"}, .d = 200ms},
      // Parsing stops at the first argument that is not a flag; a lone "-" is one.
      {.args = {"dir", "-s", "x"}, .rest = {"dir", "-s", "x"}},
      {.args = {"-s", "x", "-", "-b"}, .s = "x", .rest = {"-", "-b"}},
      // A lone "--" ends the flags and is dropped; a second one is an argument.
      {.args = {"--", "-s", "x"}, .rest = {"-s", "x"}},
      {.args = {"-b", "--", "--", "y"}, .b = true, .rest = {"--", "y"}},
  };
  for (const ValueCase& c : cases) {
    const Parsed p(c.args);
    const std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(p.error, std::nullopt) << where;
    EXPECT_EQ(p.s, c.s) << where;
    EXPECT_EQ(p.b, c.b) << where;
    EXPECT_EQ(p.n, c.n) << where;
    EXPECT_EQ(p.d, c.d) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
  }
}

// Most messages write the flag with one dash however it was given, so "--nope=1" is reported as
// -nope, while a syntax error quotes the argument unchanged. 99999999999999999999 fails because it
// is above the int64 limit of 9223372036854775807, "5" because a duration needs a unit, and a tab
// is shown escaped.
TEST(Flags, ReportsEachErrorWithItsText) {
  const std::pair<Strings, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n", "x1"}, "invalid value \"x1\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: parse error"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-s", "ok", "-d=\t"}, "invalid value \"\\t\" for flag -d: parse error"},
  };
  for (const auto& [args, want] : cases) {
    // error is an optional, and an empty one is not equal to any text, so a parse that wrongly
    // succeeds fails its case.
    EXPECT_EQ(Parsed(args).error, want) << testing::PrintToString(args);
  }
}

// In the last list parsing ends at "--help=1", so the undefined -nope after it is not reached and
// the result is ErrHelp.
TEST(Flags, HelpWordsAskForHelpUnlessAFlagHasTheirName) {
  for (const Strings& args : {Strings{"-h"}, Strings{"--h"}, Strings{"-help"}, Strings{"--help"},
                              Strings{"-s", "x", "--help=1", "-nope"}}) {
    FlagSet set("test");
    std::string s;
    set.string_var(&s, "s", "", "");
    auto r = set.parse(args);
    ASSERT_FALSE(r) << testing::PrintToString(args);
    EXPECT_TRUE(is(r.error(), ErrHelp)) << r.error().message();
  }

  // Registering "help" makes that word an ordinary switch, but it does not cover "-h", which still
  // asks for help.
  FlagSet set("test");
  bool help = false;
  set.bool_var(&help, "help", false, "");
  ASSERT_TRUE(set.parse(Strings{"--help"}));
  EXPECT_TRUE(help);
  auto h = set.parse(Strings{"-h"});
  ASSERT_FALSE(h);
  EXPECT_TRUE(is(h.error(), ErrHelp));
}

// The listing is sorted by name: title is registered first and comes fifth. Defaults of 0, false
// and "" are left out, a text default is put in quotes, and a switch has no type word after its
// name.
TEST(Flags, ListsFlagsWithHelpTextsAndDefaults) {
  FlagSet set("tessarune-desktop watch");
  std::string url, start;
  int64_t width = 0, pid = 0;
  bool debug = false;
  Duration grace{};
  set.string_var(&url, "title", "tessarune", "the window title");
  set.int_var(&width, "width", 1280, "window width");
  set.bool_var(&debug, "debug", false, "enable the developer tools");
  set.int_var(&pid, "desktop-pid", 0, "the pid of the desktop to watch");
  set.duration_var(&grace, "grace", 5s, "how long the service gets to stop by itself");
  set.string_var(&start, "service-start", "", "the start-time token of the service");
  EXPECT_EQ(set.name(), "tessarune-desktop watch");
  EXPECT_EQ(set.defaults(),
            "  --debug\n"
            "        enable the developer tools\n"
            "  --desktop-pid int\n"
            "        the pid of the desktop to watch\n"
            "  --grace duration\n"
            "        how long the service gets to stop by itself (default 5s)\n"
            "  --service-start string\n"
            "        the start-time token of the service\n"
            "  --title string\n"
            "        the window title (default \"tessarune\")\n"
            "  --width int\n"
            "        window width (default 1280)\n");
  // Registering a flag sets its variable to the default before any parse.
  EXPECT_EQ(url, "tessarune");
  // width was 0 before it was registered and no parse has run, so 1280 can only come from int_var.
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(grace, 5s);
}

}  // namespace
}  // namespace tessarune::cli
