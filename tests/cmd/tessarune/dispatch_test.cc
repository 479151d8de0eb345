// The built program as a terminal and the launcher see it: what reaches standard output and
// standard error, and the exit status.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/flags.h"
#include "cmd/tessarune/server.h"
#include "program.h"
#include "support/temp_dir.h"

namespace tessarune::cmd {
namespace {

using testing::RunProgram;
using Strings = std::vector<std::string>;

// Compared byte for byte with standard output, so any change to the program's wording or line
// breaks has to be made here as well.
const std::string kServerUsage =
    "usage: tessarune [flags] [dir]\n"
    "\n"
    "The directory is the project this process focuses on. It is also the\n"
    "default project root, unless --default-project-root says otherwise.\n"
    "\n"
    "  --tessarune-root       the user-level base directory (default: ~/.tessarune)\n"
    "  --config-root         the config root (llm/ agents/ mcps/ server/ tools/)\n"
    "  --default-project-root the project root for sessions that belong to no project\n"
    "\n"
    "Reads exactly one configuration root: --config-root, else $TESSARUNE_CONFIG_ROOT,\n"
    "else <tessarune-root>/configs (created when missing).\n"
    "\n"
    "Other commands: tessarune init, tessarune secret, tessarune kb, tessarune version\n";

// A row may leave out trailing members, which are then empty strings: the row for -v has no
// failure, so the loop demands an empty standard error for it.
struct Case {
  Strings args;
  int status;
  std::string out;      // standard output, exactly
  std::string failure;  // the message of the one Error line on standard error; none when empty
  std::string err;      // its err attribute
};

TEST(Dispatch, OutputsAndExitStatusesOfTheProgram) {
  // The rows fix some close distinctions. --version prints the version while -version is refused
  // as an undefined flag, and help is still found after a complete flag such as --config-root c.
  // Arguments are quoted with escapes in messages, so a real tab in the second argument comes back
  // as a backslash and a t. For init, the refusal of --dir wins over a --help on the same line.
  const Case cases[] = {
      {{"-v"}, 0, "v0.3.1\n"},
      {{"version"}, 0, "v0.3.1\n"},
      {{"--version"}, 0, "v0.3.1\n"},
      {{"-h"}, 0, kServerUsage},
      {{"--help"}, 0, kServerUsage},
      {{"-help"}, 0, kServerUsage},
      {{"--config-root", "c", "-h"}, 0, kServerUsage},
      {{"-version"}, 1, "", "tessarune failed", "flag provided but not defined: -version"},
      {{"--config-root"}, 1, "", "tessarune failed", "flag needs an argument: -config-root"},
      {{"---x"}, 1, "", "tessarune failed", "bad flag syntax: ---x"},
      {{"a", "b"},
       1,
       "",
       "tessarune failed",
       "unexpected argument \"b\"; tessarune takes one directory, and the flags come first"},
      {{"dir", "--config-root", "c"},
       1,
       "",
       "tessarune failed",
       "unexpected argument \"--config-root\"; tessarune takes one directory, and the flags come first"},
      {{"a", "b\tc"},
       1,
       "",
       "tessarune failed",
       "unexpected argument \"b\\tc\"; tessarune takes one directory, and the flags come first"},
      {{"a", "\x01\"z"},
       1,
       "",
       "tessarune failed",
       "unexpected argument \"\\x01\\\"z\"; tessarune takes one directory, and the flags come first"},
      {{"init", "--dir=x", "--help"},
       1,
       "",
       "tessarune init failed",
       "--dir was replaced by --config-root: it named a project directory, and init writes the config root "
       "itself"},
      {{"kb"},
       1,
       "",
       "tessarune kb failed",
       "usage: tessarune kb index [--config-root <path>] [files...] | tessarune kb status"},
      {{"secret", "frob"},
       1,
       "",
       "tessarune secret failed",
       "tessarune secret: unknown action \"frob\"; it is set, get, list or remove"},
  };
  for (const Case& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    const process::Output got = RunProgram(c.args);
    // Told apart from an end by signal first, because the code below only means something for a
    // process that exited.
    EXPECT_TRUE(got.status.exited()) << where << ": " << got.status.text();
    EXPECT_EQ(got.status.code, c.status) << where;
    EXPECT_EQ(got.out, c.out) << where;
    if (c.failure.empty()) {
      EXPECT_EQ(got.err, "") << where;
      continue;
    }
    // Exactly one newline means the failure is the whole of standard error, with no other log line
    // before or after it.
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << where << ": " << got.err;
    // Only the end of the line is compared, from the level onwards, so whatever the logger puts in
    // front of it does not matter.
    EXPECT_TRUE(got.err.ends_with(": [Error] " + c.failure + " err=" + c.err + "\n"))
        << where << ": " << got.err;
  }
}

// init, secret, version and the help keep the default signal behaviour: SIGTERM ends them.
TEST(Dispatch, SecretKeepsTheDefaultSignalBehaviour) {
  tessarune::testing::TempDir dir;
  auto env = process::environ_map();
  // Points the child at a directory of its own instead of the user's real one.
  env["TESSARUNE_ROOT"] = dir.path();
  auto child =
      process::Child::start({.argv = {testing::kProgram, "secret", "set", "llm", "deepseek"}, .env = env});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The value is read to the end of the input, which never comes: wait until the program sleeps
  // in that read, past any point where it could have subscribed to signals.
  const std::string stat = "/proc/" + std::to_string((*child)->pid()) + "/stat";
  // The stat file reads like 4711 (tessarune) S 4710, where the letter after the name is the
  // process state and S is an interruptible sleep. A failed read counts as empty text and is tried
  // again; the check in the body ends the loop if the child has gone.
  while (fs::read_file(stat).value_or("").find("(tessarune) S") == std::string::npos) {
    ASSERT_FALSE((*child)->try_wait().has_value()) << "the program ended before it read its input";
    ::usleep(1000);
  }
  (*child)->signal_group(SIGTERM);
  auto status = (*child)->wait(Context());
  ASSERT_TRUE(status.has_value());
  // The status names the signal only if the signal itself ended the process. A program that caught
  // SIGTERM and then exited would show an exit code instead.
  EXPECT_EQ(status->signal, SIGTERM) << status->text();
}

TEST(ServerFlags, FillsTheFiveFieldsAndStopsAtTheDirectory) {
  // This local type hides the Case of the enclosing namespace; here a row holds the parsed fields,
  // not a program's output.
  struct Case {
    std::vector<std::string> args;
    serverFlags want;
  };
  // One or two dashes and both ways of giving a value are accepted, and a repeated flag keeps its
  // last value, so a then b gives b. The bare word help and a single dash are directories, and
  // after -- even --config-root is one. The row with all five values is positional and depends on
  // the order of the fields in serverFlags.
  const Case cases[] = {
      {{}, {}},
      {{"--tessarune-root", "/b", "--config-root=/c", "-default-project-root", "/d", "-project-root=/p",
        "dir"},
       {"/b", "/c", "/d", "/p", "dir"}},
      {{"--config-root", "a", "--config-root", "b"}, {.configRoot = "b"}},
      {{"--project-root", "p"}, {.legacyProjectRoot = "p"}},
      {{"help"}, {.scopeDir = "help"}},
      {{"-"}, {.scopeDir = "-"}},
      {{"--", "--config-root"}, {.scopeDir = "--config-root"}},
  };
  for (const Case& c : cases) {
    auto got = parseServerFlags(c.args);
    // Stops at the first row that fails to parse, since the comparisons below read the parsed
    // value.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": " << got.error().message();
    EXPECT_EQ(got->tessaruneRoot, c.want.tessaruneRoot);
    EXPECT_EQ(got->configRoot, c.want.configRoot);
    EXPECT_EQ(got->defaultProjectRoot, c.want.defaultProjectRoot);
    EXPECT_EQ(got->legacyProjectRoot, c.want.legacyProjectRoot);
    EXPECT_EQ(got->scopeDir, c.want.scopeDir) << ::testing::PrintToString(c.args);
  }
  // Help is reported as an error value that callers compare with cli::ErrHelp, so no flags come
  // back with it.
  EXPECT_TRUE(is(parseServerFlags(std::vector<std::string>{"--help"}).error(), cli::ErrHelp));
}

}  // namespace
}  // namespace tessarune::cmd
