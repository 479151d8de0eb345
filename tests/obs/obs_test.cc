/*
 * Tests the logging layer from the text of a single line up to the sink that carries it. The line
 * tests fill a Record and compare the string a handler renders, under a fixed time so that the
 * whole line is predictable. The logger tests build a Logger over an in-memory writer and inspect
 * what arrives there. The sink tests put two such writers behind one sink, as console and file,
 * and switch the file writer to failing between writes, so the order of their calls matters. The
 * remaining tests cover level parsing, the run prefix and the logger that drops its input.
 */
#include "obs/obs.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace tessarune::obs {
namespace {

using logging::Attr;
using logging::Record;

// Keeps each write as one element of lines, so a test can count writes as well as read them.
// Setting failing turns later writes into errors and leaves the lines already kept in place.
class Capture final : public Writer {
 public:
  Result<size_t> write(std::string_view b) override {
    // Only write takes the mutex. Tests read lines and set failing directly, so they must not do
    // that while another thread is logging.
    std::lock_guard lock(mu);
    if (failing) return failf("disk full");
    lines.emplace_back(b);
    return b.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
  bool failing = false;
};

// 2025/01/31 17:04:05.000123 in the zone the record carries.
Time fixed_time() {
  // The digits .000123999 tell cutting from rounding: a rounded line would show .000124. The
  // offset matters too, since the same instant in UTC would print 16:04:05.
  return Time::parse_rfc3339("2025-01-31T17:04:05.000123999+01:00").value();
}

std::string render(Record r, const std::shared_ptr<Handler>& h = NewHandlerWithLevel(nullptr, nullptr)) {
  // A time is filled in only when the record has none, so a test can set its own. The record is a
  // copy; the caller's stays without a time.
  if (!r.time) r.time = fixed_time();
  return h->render(r);
}

TEST(LogLine, Layout) {
  Record r;
  r.level = logging::kInfo;
  r.message = "message text";
  r.source = logging::Source{"/src/kb/store.cc", 42};
  r.attrs = {{"count", 3}, {"name", "x"}};
  EXPECT_EQ(render(r), "2025/01/31 17:04:05.000123 store.cc:42: [Info] message text count=3 name=x\n");
  // Without a source the position and its colon disappear together, and no gap is left before the
  // tag.
  r.source.reset();
  r.level = logging::kWarn;
  r.attrs.clear();
  EXPECT_EQ(render(r), "2025/01/31 17:04:05.000123 [Warn] message text\n");
  // A time on a whole second still prints six digits, so the columns keep their width.
  r.time = Time::parse_rfc3339("2025-01-31T17:04:05Z").value();
  EXPECT_EQ(render(r), "2025/01/31 17:04:05.000000 [Warn] message text\n");
}

// Each value is rendered under the key k. Empty text and text with a space, an equals sign, a
// quote, a backslash or a tab is quoted, while an error's text stays unquoted and only has its
// line break escaped, so it cannot start a line of its own.
TEST(LogLine, Values) {
  const Error err("open x: no such file");
  const struct {
    logging::Value v;
    const char* want;
  } cases[] = {
      {"", "k=\"\""},
      {"word", "k=word"},
      {"two words", "k=\"two words\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"back\\slash", "k=\"back\\\\slash\""},
      {"tab\there", "k=\"tab\\there\""},
      {"caf\u00e9", "k=caf\u00e9"},
      {"bad\xff", "k=bad\xff"},
      {err, "k=open x: no such file"},
      {Error("forged\n2025/01/31 [Error] x"), "k=forged\\n2025/01/31 [Error] x"},
      {std::chrono::milliseconds(1500), "k=1.5s"},
      {std::chrono::milliseconds(0), "k=0s"},
      {0.25, "k=0.25"},
      {1e6, "k=1e+06"},
      {true, "k=true"},
      {-7, "k=-7"},
      {uint64_t{18446744073709551615u}, "k=18446744073709551615"},
      {Time::parse_rfc3339("2025-01-31T17:04:05.5Z").value(), "k=2025-01-31T17:04:05.5Z"},
      {nlohmann::json::array({"a", 1, "line\nbreak"}), "k=[a 1 line\\nbreak]"},
      {nlohmann::json{{"x", 1}}, "k=map[x:1]"},
      {nlohmann::json{
           {"a", {1, {{"b", nullptr}}}}, {"c", nlohmann::json::object()}, {"d", nlohmann::json::array()}},
       "k=map[a:[1 map[b:<nil>]] c:map[] d:[]]"},
  };
  for (const auto& c : cases) {
    Record r;
    r.message = "m";
    r.attrs = {{"k", c.v}};
    const std::string line = render(r);
    const std::string prefix = "2025/01/31 17:04:05.000123 [Info] m ";
    // This has to be an ASSERT: substr below throws when the line is shorter than the prefix.
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_EQ(line.substr(prefix.size()), std::string(c.want) + "\n");
  }
}

TEST(LogLine, AValueOfAnyDepthIsWrittenWithoutRecursion) {
  constexpr size_t kLevels = 100'000;
  // The innermost array counts as the first level, so the loop starts at 1 and adds 99,999 more.
  nlohmann::json v = nlohmann::json::array();
  for (size_t i = 1; i < kLevels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  Record r;
  r.message = "m";
  r.attrs.push_back(Attr{"k", logging::Value(std::move(v))});  // moved all the way: a copy recurses
  // Declared outside the lambda so that only the rendering runs on the small stack, not the
  // comparison.
  std::string line;
  ::tessarune::testing::on_small_stack([&] { line = render(std::move(r)); });
  // Each array holds one element or none, so no separators appear: the value is 100,000 opening
  // brackets followed by as many closing ones.
  EXPECT_TRUE(line.ends_with(" m k=" + std::string(kLevels, '[') + std::string(kLevels, ']') + "\n"));
}

TEST(LogLine, MessageEscapesOnlyLineBreaks) {
  Record r;
  // Levels above kError still get the Error tag. The tab in the message stays raw, although a tab
  // in an attribute value is quoted and escaped.
  r.level = 12;
  r.message = "a\nb\rc\td";
  EXPECT_EQ(render(r), "2025/01/31 17:04:05.000123 [Error] a\\nb\\rc\td\n");
}

TEST(LogLine, ZeroAndEmptyKeyAttributes) {
  Record r;
  r.message = "m";
  // A default Attr leaves no trace in the line, but an empty key with a value is printed as "=1".
  r.attrs = {Attr{}, {"", 1}};
  EXPECT_EQ(render(r), "2025/01/31 17:04:05.000123 [Info] m =1\n");
}

TEST(LogLine, LevelTagsAndNames) {
  // The cases sit on both sides of each boundary: -1 and 0, 3 and 4, 7 and 8. A level between two
  // names takes the lower one, so 3 is still Info.
  const struct {
    int level;
    const char* tag;
    const char* name;
  } cases[] = {{-8, "Debug", "debug"}, {-1, "Debug", "debug"}, {0, "Info", "info"},   {3, "Info", "info"},
               {4, "Warn", "warn"},    {7, "Warn", "warn"},    {8, "Error", "error"}, {12, "Error", "error"}};
  for (const auto& c : cases) {
    Record r;
    r.level = c.level;
    r.message = "m";
    EXPECT_EQ(render(r), std::string("2025/01/31 17:04:05.000123 [") + c.tag + "] m\n");
    EXPECT_EQ(LevelName(c.level), c.name);
  }
}

TEST(Handler, GroupsAndAttrsKeepTheirOwnCopies) {
  auto cap = std::make_shared<Capture>();
  Logger base = New(cap);
  // Adding nothing, or a group with an empty name, hands back the same handler instead of wrapping
  // it again.
  EXPECT_EQ(base.with({}).handler(), base.handler());
  EXPECT_EQ(base.with_group("").handler(), base.handler());
  Logger withattr = base.with({{"plain", 1}});
  // Groups qualify only what is added after them: plain came first and keeps its bare key, while k
  // becomes a.b.k.
  Logger grouped = withattr.with_group("a").with_group("b");
  grouped.info("m", {{"k", "v"}});
  // Logged after the grouped logger was derived and used, to show that deriving left this one
  // unchanged.
  withattr.info("n");
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_TRUE(cap->lines[0].ends_with("[Info] m plain=1 a.b.k=v\n")) << cap->lines[0];
  EXPECT_TRUE(cap->lines[1].ends_with("[Info] n plain=1\n")) << cap->lines[1];
  EXPECT_NE(cap->lines[0].find("obs_test.cc:"), std::string::npos) << "the call site is shown";
}

TEST(Handler, LevelVariableAppliesToTheWholeFamily) {
  auto cap = std::make_shared<Capture>();
  auto level = NewLevelVar(logging::kInfo);
  Logger log = New(cap, level);
  // The child is derived before the level changes, so it can pass only by sharing the level
  // variable, not by holding a copied number.
  Logger child = log.with({{"x", 1}});
  child.debug("dropped");
  level->store(logging::kDebug);
  child.debug("kept");
  EXPECT_EQ(cap->lines.size(), 1u);
}

TEST(Level, Parse) {
  // Surrounding spaces and letter case are ignored, and empty text means info rather than an
  // error.
  EXPECT_EQ(ParseLevel("  WARNING ").value(), logging::kWarn);
  EXPECT_EQ(ParseLevel("").value(), logging::kInfo);
  EXPECT_EQ(ParseLevel("debug").value(), logging::kDebug);
  EXPECT_EQ(ParseLevel("Error").value(), logging::kError);
  auto bad = ParseLevel("Verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown log level \"Verbose\" (debug, info, warn, error)");
  // The final 1 replaces a value the test process may have inherited. Once the variable is unset,
  // the level falls back to info.
  setenv("TESSARUNE_LOG_LEVEL", "debug", 1);
  EXPECT_EQ(LevelFromEnv().value(), logging::kDebug);
  unsetenv("TESSARUNE_LOG_LEVEL");
  EXPECT_EQ(LevelFromEnv().value(), logging::kInfo);
}

TEST(RunPrefix, FromContext) {
  EXPECT_EQ(Prefix(Context()), "");
  // An empty run id counts as none; otherwise the line would carry "[run=] ".
  EXPECT_EQ(Prefix(WithRunID(Context(), "")), "");
  const Context c = WithRunID(Context(), "r1");
  EXPECT_EQ(RunID(c), "r1");
  EXPECT_EQ(Prefix(c), "[run=r1] ");
}

TEST(Sink, DegradesOnceToTheConsole) {
  auto console = std::make_shared<Capture>();
  auto file = std::make_shared<Capture>();
  auto sink = NewSink(console);
  // With false the installed file takes the lines alone; the notice test passes true and gets them
  // in both places.
  sink->Install(file, false);
  ASSERT_TRUE(sink->write("one\n"));
  EXPECT_EQ(file->lines, std::vector<std::string>{"one\n"});
  EXPECT_TRUE(console->lines.empty());
  // The first failed write puts a report on the console and then the very line that failed, so
  // "two" is not lost. "three" follows without a second report.
  file->failing = true;
  ASSERT_TRUE(sink->write("two\n"));
  ASSERT_TRUE(sink->write("three\n"));
  EXPECT_EQ(console->lines,
            (std::vector<std::string>{
                "[obs] the log destination failed (disk full); writing to the fallback from here\n", "two\n",
                "three\n"}));
  // A file that works again is not taken back: the notice reaches only the console.
  file->failing = false;
  ASSERT_TRUE(sink->Notice("notice\n"));
  EXPECT_EQ(console->lines.back(), "notice\n");
  EXPECT_EQ(file->lines.size(), 1u) << "a degraded sink has no file";
}

TEST(Sink, NoticeReachesConsoleAndFileOnce) {
  auto console = std::make_shared<Capture>();
  auto file = std::make_shared<Capture>();
  auto sink = NewSink(console);
  sink->Install(file, true);
  Logger notice = NewNotice(sink);
  // Console and file are both attached, yet each must get the notice once.
  notice.info("[main] the server serves on", {{"url", "http://127.0.0.1:8080"}});
  ASSERT_EQ(console->lines.size(), 1u);
  ASSERT_EQ(file->lines.size(), 1u);
  EXPECT_TRUE(console->lines[0].ends_with("[Info] [main] the server serves on url=http://127.0.0.1:8080\n"));
  ASSERT_TRUE(sink->write("both\n"));
  EXPECT_EQ(console->lines.back(), "both\n");
  EXPECT_EQ(file->lines.back(), "both\n");
  // The notice logger drops debug messages, so the console stays at two lines.
  notice.debug("dropped");
  EXPECT_EQ(console->lines.size(), 2u);
  file->failing = true;
  auto n = sink->Notice("n2\n");
  ASSERT_TRUE(n.has_value()) << "a notice whose file write fails still succeeds";
  // The console ends with the report of the failure, not with the notice text itself.
  EXPECT_EQ(console->lines.back(), "[obs] the notice did not reach the log file (disk full)\n");
}

TEST(Discard, DropsEverything) {
  Logger d = Discard();
  EXPECT_FALSE(d.enabled(Context(), logging::kError));
  d.error("nothing");
}

}  // namespace
}  // namespace tessarune::obs
