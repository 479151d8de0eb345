/*
 * Runs Load and Save on real files in temporary directories and compares whole Config values. Load
 * hands back a config and an optional error side by side, so a failing case checks both: the
 * error's message and that the config equals Default(). Save returns a result whose message prefix
 * names the step that failed: marshal, create, write or rename. Expected values start from
 * Default() and change single fields, so a field that Load alters by mistake shows up in the
 * comparison. The round trips read through Load what Save wrote and so need both to work.
 */
#include "desktop/config/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::config {
namespace {

using testing::TempDir;

TEST(Load, MissingFileGivesTheDefaults) {
  TempDir dir;
  auto loaded = Load(dir / "desktop.yaml");
  EXPECT_FALSE(loaded.error.has_value());
  // Comparing with Default() alone would still pass if the defaults themselves changed, so the
  // checks below pin the literal values too.
  EXPECT_EQ(loaded.config, Default());
  EXPECT_EQ(loaded.config.Version, 2);
  EXPECT_EQ(loaded.config.Listen.Mode, "loopback");
  EXPECT_EQ(loaded.config.Listen.Port, 0);
  EXPECT_TRUE(loaded.config.TessaruneRoot.empty());
  EXPECT_TRUE(loaded.config.Paths.ExtraPath.empty());
}

TEST(Load, FileOverTheDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    Config want;
  };
  Config lang_only = Default();
  lang_only.Lang = "zh";
  Config version_one = Default();
  // An older version number in the file is kept as read; Load does not raise it to 2.
  version_one.Version = 1;
  Config full = Default();
  full.TessaruneVersion = "v1.4.0";
  full.TessaruneRoot = "/srv/t r";
  full.Listen.Port = 8080;
  full.Paths.ExtraPath = {"/opt/a", "/opt/b"};
  // The listen mode in a file has no effect: "all", "x" and "lan" each load as the default
  // "loopback". The port beside it does count, so the last case wants 8080.
  const Case cases[] = {
      {"missing version keeps 2", "lang: zh\n", lang_only},
      {"version 1 is kept", "version: 1\n", version_one},
      {"listen mode is forced", "listen:\n  mode: all\n", Default()},
      {"unknown keys are passed over", "version: 1\nwindow: {x: 1}\nlisten: {mode: x, tls: true}\n",
       version_one},
      {"empty file", "", Default()},
      {"only a comment", "# nothing yet\n", Default()},
      {"every key", R"(version: 2
tessarune_version: v1.4.0
tessarune_root: "/srv/t r"
lang: ""
listen:
  mode: lan
  port: 8080
paths:
  extra_path: [/opt/a, /opt/b]
)",
       full},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto loaded = Load(dir.write("desktop.yaml", c.yaml));
    // The streamed text is evaluated only when the check fails, so the error is not dereferenced
    // while it is empty.
    EXPECT_FALSE(loaded.error.has_value()) << c.name << ": " << loaded.error->message();
    EXPECT_EQ(loaded.config, c.want) << c.name;
  }
}

TEST(Load, ParseFailuresGiveFreshDefaults) {
  // Several texts set lang to zh before the broken part. A parser that filled the config as it
  // went would return zh, and the comparison with Default() would catch it.
  const char* bad[] = {
      "version: [\n",                              // not YAML
      "lang: zh\nversion: two\n",                  // a text where an integer belongs
      "lang: zh\npaths:\n  extra_path: /opt/a\n",  // a text where a list belongs
      "- a list\n",                                // not a mapping
      "lang: zh\nlang: en\n",                      // a key given twice
  };
  for (const char* text : bad) {
    TempDir dir;
    const std::string path = dir.write("desktop.yaml", text);
    auto loaded = Load(path);
    ASSERT_TRUE(loaded.error.has_value()) << text;
    EXPECT_TRUE(loaded.error->message().starts_with("config: parse " + path + ": "))
        << loaded.error->message();
    EXPECT_EQ(loaded.config, Default()) << text;
  }
}

TEST(Load, ReadFailureGivesTheDefaults) {
  TempDir dir;
  // The path exists here, so this is not the missing-file case, which loads without an error.
  dir.write("desktop.yaml/inside", "a directory in the file's place");
  auto loaded = Load(dir / "desktop.yaml");
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_TRUE(loaded.error->message().starts_with("config: read " + dir / "desktop.yaml" + ": "))
      << loaded.error->message();
  EXPECT_EQ(loaded.config, Default());
}

TEST(Save, WritesEveryKeyInOrderAndReadsBack) {
  TempDir dir;
  // The parent directory does not exist yet, so Save has to make it as well as the file.
  const std::string path = dir / "tessarune-desktop/desktop.yaml";
  ASSERT_TRUE(Save(path, Default()));
  const std::string text = dir.read("tessarune-desktop/desktop.yaml");
  // Each search starts where the last key was found, so a key written out of order is missed and
  // fails the test.
  size_t at = 0;
  for (const char* key : {"version: 2", "tessarune_version: \"\"", "tessarune_root: \"\"", "lang: \"\"",
                          "listen:", "  mode: \"loopback\"", "  port: 0", "paths:", "  extra_path: []"}) {
    const size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in\n" << text;
    at = found;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Neither mode grants group or others anything, so a usual
  // umask such as 022 does not change the result.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "tessarune-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Texts that would read as numbers or booleans stay texts; the listen mode does not survive.
  Config cfg = Default();
  cfg.Version = 1;
  // Unquoted, "2" would read as a number, "true" as a boolean and "~" as null, while ": " and " #"
  // in the root could start a mapping value or a comment.
  cfg.TessaruneVersion = "2";
  cfg.TessaruneRoot = "/home/ü/a: b #c";
  cfg.Lang = "true";
  cfg.Listen = {.Mode = "lan", .Port = 9};
  cfg.Paths.ExtraPath = {"/opt/a", "~"};
  ASSERT_TRUE(Save(path, cfg));
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.error.has_value()) << loaded.error->message();
  // Port 9 must come back unchanged; the mode is the one field that differs after loading.
  cfg.Listen.Mode = "loopback";
  EXPECT_EQ(loaded.config, cfg);
}

TEST(Save, Failures) {
  TempDir dir;
  Config bad = Default();
  // The byte 0xff occurs in no valid UTF-8 text, so the config cannot be written as YAML. That
  // must show before the disk is touched: no target file may exist afterwards.
  bad.TessaruneRoot = "\xff";
  auto marshal = Save(dir / "desktop.yaml", bad);
  ASSERT_FALSE(marshal.has_value());
  EXPECT_TRUE(marshal.error().message().starts_with("config: marshal: ")) << marshal.error().message();
  EXPECT_FALSE(fs::exists(dir / "desktop.yaml"));

  // A regular file stands where the parent directory would have to be.
  dir.write("file", "x");
  auto create = Save(dir / "file/desktop.yaml", Default());
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(create.error().message().starts_with("config: create " + dir / "file" + ": "))
      << create.error().message();

  dir.write("tmp/desktop.yaml.tmp/inside", "x");  // the temporary file cannot be made
  auto write = Save(dir / "tmp/desktop.yaml", Default());
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().message().starts_with("config: write " + dir / "tmp/desktop.yaml.tmp: "))
      << write.error().message();

  dir.write("dir/desktop.yaml/inside", "x");  // a non-empty directory cannot be renamed over
  auto rename = Save(dir / "dir/desktop.yaml", Default());
  ASSERT_FALSE(rename.has_value());
  EXPECT_TRUE(rename.error().message().starts_with("config: rename into " + dir / "dir/desktop.yaml" + ": "))
      << rename.error().message();
  // The write had succeeded by then, so the failed rename has to clean up the temporary file.
  EXPECT_FALSE(fs::exists(dir / "dir/desktop.yaml.tmp"));
}

// A save replaces the file whole: a file that held the root and the language never turns into a
// short or empty one that loads as the defaults, also when the write fails midway.
TEST(Save, FailureMidwayKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "desktop.yaml";
  Config cfg = Default();
  cfg.TessaruneRoot = "/srv/tessarune";
  cfg.Lang = "zh";
  ASSERT_TRUE(Save(path, cfg));
  const std::string before = dir.read("desktop.yaml");

  // The size limit and the ignored signal apply to a whole process, so a child takes them on and
  // the test process keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Past the limit the kernel sends SIGXFSZ, which kills by default. With the signal ignored,
    // the write returns an error that Save can report.
    const struct rlimit limit { 16, 16 };
    ::setrlimit(RLIMIT_FSIZE, &limit);  // the write stops after 16 bytes
    Config next = cfg;
    next.Lang = "en";
    // The child answers by exit status, since a gtest failure recorded there would not reach the
    // parent. Leaving through _exit also runs no destructor of dir, whose files the parent still
    // reads.
    auto r = Save(path, next);
    ::_exit(!r && r.error().message().starts_with("config: write " + path + ".tmp: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to look at, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should fail at its write";
  EXPECT_EQ(dir.read("desktop.yaml"), before);
  EXPECT_EQ(Load(path).config, cfg);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace tessarune::desktop::config
