// The HTTP server's messages through the process logger: levels, the run prefix, the banner that
// is never written, the call site, and a real server's report of a failed handler.
#include "obs/serverlog/serverlog.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "obs/obs.h"
#include "support/http_serving.h"
#include "support/log_capture.h"

namespace tessarune::serverlog {
namespace {

using httpserver::LogLevel;
using tessarune::testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

struct Bridge {
  // The logger below is built from lines and level, so both must be declared before it.
  std::shared_ptr<CapturedLog> lines = std::make_shared<CapturedLog>();
  obs::LevelVar level = obs::NewLevelVar(logging::kInfo);
  std::shared_ptr<Logger> logger = New(obs::New(lines, level));

  void say(LogLevel l, std::string_view text, const Context& ctx = Context()) {
    // current() is evaluated here, so messages sent through say carry this line as their call
    // site.
    logger->log(ctx, l, text, std::source_location::current());
  }
};

TEST(ServerLog, LevelsOfTheServersMessages) {
  const struct {
    LogLevel level;
    const char* tag;  // none: dropped at Info
  } cases[] = {
      {LogLevel::trace, nullptr},   {LogLevel::debug, nullptr}, {LogLevel::info, "[Info]"},
      {LogLevel::notice, "[Info]"}, {LogLevel::warn, "[Warn]"}, {LogLevel::error, "[Error]"},
      {LogLevel::fatal, "[Error]"},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, because the dropped cases lower the level to debug.
    Bridge b;
    b.say(c.level, "a message");
    const auto lines = b.lines->take_lines();
    // A message without a tag must be missing at Info and then appear once the level is lowered.
    // Trace has no tag of its own and shows as [Debug].
    if (c.tag == nullptr) {
      EXPECT_THAT(lines, IsEmpty());
      b.level->store(logging::kDebug);
      b.say(c.level, "a message");
      EXPECT_THAT(b.lines->take_lines(), ElementsAre("[Debug] a message"));
    } else {
      EXPECT_THAT(lines, ElementsAre(std::string(c.tag) + " a message"));
    }
  }
}

TEST(ServerLog, RunPrefixOnlyFromTheContext) {
  Bridge b;
  b.say(LogLevel::info, "with the request's context", obs::WithRunID(Context(), "r1"));
  b.say(LogLevel::info, "without a context");
  b.say(LogLevel::info, "an empty run id", obs::WithRunID(Context(), ""));
  EXPECT_THAT(b.lines->take_lines(), ElementsAre("[Info] [run=r1] with the request's context",
                                                 "[Info] without a context", "[Info] an empty run id"));
}

TEST(ServerLog, TheListeningBannerIsNeverWritten) {
  Bridge b;
  // Lowered so that a missing line cannot be put down to its level.
  b.level->store(logging::kDebug);
  for (LogLevel l : {LogLevel::debug, LogLevel::info, LogLevel::error}) {
    b.say(l, "HTTP server listening on address=127.0.0.1:8080");
    // The banner is recognized in the middle of a message too, and even at error level.
    b.say(l, "[main] HTTP server listening on address=[::1]:80 now");
  }
  EXPECT_THAT(b.lines->take_lines(), IsEmpty());
}

TEST(ServerLog, TheCallSiteIsTheServersCode) {
  Bridge b;
  httpserver::set_logger(b.logger);
  // Must stay directly above the log call: the expected position is this line plus one.
  const int line = __LINE__ + 1;
  httpserver::log(Context(), LogLevel::warn, "from here");
  httpserver::set_logger(nullptr);
  httpserver::log(Context(), LogLevel::warn, "dropped without a logger");
  // The pattern has to match the whole text, so it also shows that the message sent without a
  // logger left nothing behind.
  EXPECT_THAT(b.lines->text(), MatchesRegex("[0-9/]+ [0-9:.]+ serverlog_test\\.cc:" + std::to_string(line) +
                                            ": \\[Warn\\] from here\n"));
}

TEST(ServerLog, AFailedHandlerIsReportedWithItsRequestsRunPrefix) {
  Bridge b;
  httpserver::set_logger(b.logger);
  httpserver::testing::Serving s;
  s.server->handle("GET", "/boom", [](httpserver::Context& c) {
    // Set before the throw: the report has to use the context as the handler left it, not the one
    // the request came with.
    c.set_ctx(obs::WithRunID(c.ctx(), "r7"));
    throw std::runtime_error("kaput");
  });
  s.start();
  EXPECT_EQ(s.send("GET", "/boom?x=1").status, 500);
  // The server stops before its logger is removed and the text is read, so no request is still
  // being handled by then.
  s.stop();
  httpserver::set_logger(nullptr);
  EXPECT_THAT(b.lines->text(), MatchesRegex("[0-9/]+ [0-9:.]+ dispatch\\.cc:[0-9]+: \\[Error\\] \\[run=r7\\] "
                                            "httpserver: GET \"/boom\\?x=1\": the handler failed: kaput\n"));
}

}  // namespace
}  // namespace tessarune::serverlog
