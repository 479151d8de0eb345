// The server's logging set-up: the level from the variable or the settings, the log file with its
// console copy and its notices, and what stays on standard error when the file cannot be had.
#include "cmd/tessarune/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "framework/callbacks.h"
#include "httpserver/logger.h"
#include "support/log_capture.h"
#include "support/log_records.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::cmd {
namespace {

using tessarune::testing::attr_text;
using tessarune::testing::CapturedLog;
using tessarune::testing::LogRecords;
using tessarune::testing::ScopedEnv;
using tessarune::testing::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The level tests run applyLogLevel over a table of variable and setting pairs and check both the
// stored level and the warning. The file tests go through the Server fixture, whose apply puts the
// log settings into a configuration and lets applyLogFile redirect a sink that the loggers already
// share. What those loggers write afterwards is looked for in the captured console and in the
// file, which is closed before its contents are read. The last test replaces descriptor 2 itself,
// because installLogger writes to the real standard error.
TEST(ApplyLogLevel, TheVariableBeatsTheSettingAndABadWordFallsBackToInfo) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> setting;  // none: no configuration
    logging::Level want;
    std::string warned_value;  // the Warn's value; none expected when empty
  };
  const Case cases[] = {
      {std::nullopt, "", logging::kInfo, ""},          {std::nullopt, "debug", logging::kDebug, ""},
      {std::nullopt, "Warning", logging::kWarn, ""},   {std::nullopt, std::nullopt, logging::kInfo, ""},
      {"error", "debug", logging::kError, ""},         {" WARN ", "debug", logging::kWarn, ""},
      {" \t", "error", logging::kError, ""},  // blank counts as unset
      {"verbose", "debug", logging::kInfo, "verbose"}, {std::nullopt, "loud", logging::kInfo, "loud"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // Unsetting it explicitly keeps a value from the test run's own environment out of the cases
    // that expect none.
    c.env ? env.set("TESSARUNE_LOG_LEVEL", *c.env) : env.unset("TESSARUNE_LOG_LEVEL");
    spec::Config cfg;
    if (c.setting) cfg.Server.LogLevel = *c.setting;
    auto records = std::make_shared<LogRecords>();
    // Starts one below debug, a level no case expects, so even the info default has to be stored
    // by applyLogLevel to match.
    obs::LevelVar level = obs::NewLevelVar(logging::kDebug - 1);
    applyLogLevel(logging::Logger(records), level, c.setting ? &cfg : nullptr);
    const std::string label = c.env.value_or("<unset>") + " / " + c.setting.value_or("<none>");
    EXPECT_EQ(level->load(), c.want) << label;
    const auto warned = records->with_message("[main] log level fell back to info");
    // Without a bad word nothing at all may be logged, not just no fallback warning.
    if (c.warned_value.empty()) {
      EXPECT_THAT(records->all(), IsEmpty()) << label;
      continue;
    }
    ASSERT_EQ(warned.size(), 1u) << label;
    EXPECT_EQ(warned[0].level, logging::kWarn);
    EXPECT_EQ(attr_text(warned[0], "value"), c.warned_value);
    // The error quotes the rejected word, whether it came from the variable ("verbose") or from
    // the setting ("loud").
    EXPECT_EQ(attr_text(warned[0], "err"),
              "unknown log level \"" + c.warned_value + "\" (debug, info, warn, error)");
  }
}

// A tessarune root, a configuration root and the server's loggers over a sink whose console the
// test reads.
struct Server {
  // The variable is removed first so that apply sees the setting alone unless a test sets the
  // variable itself. The home given here is the root under which relative log files land.
  Server() {
    env.unset("TESSARUNE_LOG_FILE");
    svc = spec::NewServiceAt(tmp / "configs", tmp / "project", {spec::WithHome(tmp / "root")}).value();
  }
  std::shared_ptr<obs::RotatingFile> apply(decl::LogCfg log) {
    cfg.Server.Log = std::move(log);
    return applyLogFile(logger, sink, svc.get(), &cfg);
  }

  // Declared first and so destroyed last: the directory outlives the service and the loggers that
  // use paths in it.
  TempDir tmp;
  ScopedEnv env;
  std::shared_ptr<spec::Service> svc;
  spec::Config cfg;
  std::shared_ptr<CapturedLog> console = std::make_shared<CapturedLog>();  // standard error
  // Both loggers are built on this sink before any file is applied, so a test sees applyLogFile
  // change the destination of loggers that already exist. The order of declaration matters, as
  // each initializer uses the member above it.
  std::shared_ptr<obs::Sink> sink = obs::NewSink(console);
  logging::Logger logger = obs::New(sink);
  logging::Logger notices = obs::NewNotice(sink);
};

TEST(ApplyLogFile, ARelativeFileLandsUnderTheRootAndOnlyNoticesStayOnTheConsole) {
  Server s;
  auto file = s.apply({.File = "logs/server.log", .Console = false});
  ASSERT_TRUE(file);
  const std::string path = s.tmp / "root/logs/server.log";
  EXPECT_EQ(file->path(), path);
  s.logger.info("[api] an ordinary line");
  s.notices.info("[main] the server serves on", {{"url", "http://127.0.0.1:8080"}});
  ASSERT_TRUE(file->Close());

  // With the console copy off, the line announcing the log file goes to the file only, while a
  // notice is written to both.
  EXPECT_THAT(s.console->text(),
              AllOf(Not(HasSubstr("an ordinary line")), Not(HasSubstr("[main] log file")),
                    HasSubstr("[Info] [main] the server serves on url=http://127.0.0.1:8080\n")));
  const std::string written = s.tmp.read("root/logs/server.log");
  // The sizes were left out of the settings and are reported as 0.
  EXPECT_THAT(written, HasSubstr("[Info] [main] log file path=" + path +
                                 " console=false max_size_mb=0 max_age_days=0\n"));
  EXPECT_THAT(written, HasSubstr("[Info] [api] an ordinary line\n"));
  EXPECT_THAT(written, HasSubstr("[Info] [main] the server serves on url=http://127.0.0.1:8080\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ApplyLogFile, WithTheConsoleEveryLineReachesBoth) {
  Server s;
  auto file = s.apply({.File = s.tmp / "abs.log", .Console = true, .MaxSizeMB = 5, .MaxAgeDays = 7});
  ASSERT_TRUE(file);
  s.logger.info("[api] an ordinary line");
  s.notices.info("[main] a notice");
  ASSERT_TRUE(file->Close());
  for (const std::string& out : {s.console->text(), s.tmp.read("abs.log")}) {
    EXPECT_THAT(out, HasSubstr("[main] log file path=" + s.tmp / "abs.log" +
                               " console=true max_size_mb=5 "
                               "max_age_days=7\n"));
    EXPECT_THAT(out, HasSubstr("[api] an ordinary line\n"));
  }
  // A notice reaches each destination once, also with the console copy on.
  EXPECT_EQ(text::split(s.console->text(), "[main] a notice").size(), 2u);
  EXPECT_EQ(text::split(s.tmp.read("abs.log"), "[main] a notice").size(), 2u);
}

TEST(ApplyLogFile, TheVariableBeatsTheSetting) {
  Server s;
  // The blanks around the name are trimmed, and a relative name from the variable lands under the
  // root just as one from the settings does.
  s.env.set("TESSARUNE_LOG_FILE", " from-env.log ");
  auto file = s.apply({.File = "from-settings.log"});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), s.tmp / "root/from-env.log");
  // The losing file must not even be created.
  EXPECT_FALSE(fs::exists(s.tmp / "root/from-settings.log"));
}

TEST(ApplyLogFile, WhenTheFileCannotBeHadEveryLineStaysOnTheConsole) {
  struct Case {
    std::string setting;
    std::string warning;
    std::string path;  // the warning's path
  };
  const Case cases[] = {
      {"blocker/sub/server.log", "[main] the log stays on stderr: the directory could not be created",
       "path=blocker/sub/server.log"},
      {"logs/dir.log", "[main] the log stays on stderr: the file could not be opened", "/root/logs/dir.log"},
  };
  for (const Case& c : cases) {
    Server s;
    // A regular file named blocker makes blocker/sub impossible to create, which is the first
    // case; the directory made next stands where the second case wants its log file.
    s.tmp.write("root/blocker", "a file where a directory should be");
    ASSERT_TRUE(fs::make_dirs(s.tmp / "root/logs/dir.log"));  // a directory cannot be opened for writing
    // A null result means no file is in use, and the sink must still lead to the console for the
    // line that follows.
    EXPECT_FALSE(s.apply({.File = c.setting})) << c.setting;
    s.logger.info("[api] an ordinary line");
    EXPECT_THAT(s.console->text(), AllOf(HasSubstr("[Warn] " + c.warning + " "), HasSubstr(c.path),
                                         HasSubstr(" err="), HasSubstr("[Info] [api] an ordinary line\n")))
        << c.setting;
    EXPECT_THAT(s.console->text(), Not(HasSubstr("[main] log file")));
  }
}

TEST(ApplyLogFile, NothingWithoutAFileOrAConfiguration) {
  Server s;
  // Asking for the console copy without naming a file sets nothing up.
  EXPECT_FALSE(s.apply({.File = "", .Console = true}));
  EXPECT_FALSE(applyLogFile(s.logger, s.sink, s.svc.get(), nullptr));
  EXPECT_FALSE(applyLogFile(s.logger, nullptr, s.svc.get(), &s.cfg));
  EXPECT_FALSE(applyLogFile(s.logger, s.sink, nullptr, &s.cfg));
  // Having nothing to do is not a failure, so none of the four calls leaves a warning.
  EXPECT_EQ(s.console->text(), "");
}

TEST(ApplyLogFile, TheFileRotatesByTheSettings) {
  Server s;
  auto file = s.apply({.File = "server.log", .MaxSizeMB = 1, .MaxBackups = 1, .Compress = true});
  ASSERT_TRUE(file);
  const std::string line(1000, 'x');
  // With a limit of 1 MB, 2200 lines of at least 1000 bytes fill more than two files, so the log
  // rotates at least twice and the older backup has to be dropped.
  for (int i = 0; i < 2200; ++i) s.logger.info(line);  // a little over two megabytes
  // The directory is listed right after this, so rotation, removal and compression must be
  // finished when Close returns.
  ASSERT_TRUE(file->Close());
  std::vector<std::string> gz;
  const auto files = fs::list_dir(s.tmp / "root");
  ASSERT_TRUE(files);
  for (const std::string& f : *files) {
    // Only compressed backups are counted; the current server.log and a backup left uncompressed
    // do not match.
    if (f.ends_with(".log.gz")) gz.push_back(f);
  }
  EXPECT_EQ(gz.size(), 1u) << "one backup kept, compressed";
  EXPECT_TRUE(fs::exists(s.tmp / "root/server.log"));
}

// installLogger makes the bridges write to standard error: the component-timing handler among
// the framework's handlers and the HTTP server's logger. The test reads a file standing in for it.
TEST(InstallLogger, ComponentTimingsAndServerMessagesReachStandardError) {
  TempDir tmp;
  ScopedEnv env;
  // A stricter level from the environment could suppress the Info line expected below.
  env.unset("TESSARUNE_LOG_LEVEL");
  const std::string captured = tmp / "stderr";
  // Keeps the real standard error so it can be put back; both descriptors are checked before
  // descriptor 2 is replaced.
  const int saved = ::dup(2);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  int serverLine = 0;
  {
    // The inner scope destroys p while descriptor 2 still points to the capture file, before
    // standard error is restored.
    const ProcessLogger p = installLogger();
    framework::CallbackRun run(Context(), {.name = "", .type = "openai", .component = "ChatModel"}, {});
    run.end({});
    // The log call has to stay on the very next line: its source position is part of the expected
    // output, and anything inserted between the two breaks the match.
    serverLine = __LINE__ + 1;
    httpserver::log(obs::WithRunID(Context(), "r1"), httpserver::LogLevel::error, "httpserver: a message");
    // Detaches the HTTP server's logger while p is still alive.
    httpserver::set_logger(nullptr);
  }
  ::dup2(saved, 2);
  ::close(saved);
  const std::string err = fs::read_file(captured).value();
  // The duration varies from run to run, so the pattern takes any number in s or ms. The empty
  // name given to the run leaves no attribute in the line.
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "\\[Info\\] component finished component=ChatModel type=openai dur=[0-9.]+m?s\n"));
  // The position is that of the caller of httpserver::log, not of the bridge, and the run tag
  // comes from the context passed in.
  EXPECT_THAT(err, HasSubstr("logger_test.cc:" + std::to_string(serverLine) +
                             ": [Error] [run=r1] httpserver: a message\n"));
}

}  // namespace
}  // namespace tessarune::cmd
