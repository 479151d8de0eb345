// The component-timing handler: through a real agent run on the fake model, and driven directly
// with a clock the test moves.
#include "obs/hook/hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/agent.h"
#include "framework/run.h"
#include "obs/obs.h"
#include "support/fake_model.h"
#include "support/log_capture.h"

namespace tessarune::hook {
namespace {

using namespace std::chrono_literals;
using framework::RunInfo;
using tessarune::testing::CapturedLog;
using tessarune::testing::fake_call;
using tessarune::testing::FakeChatModel;
using tessarune::testing::FakeTool;
using tessarune::testing::FakeTurn;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The process logger of the agent run tests: one handler among the global ones, as start-up has.
struct Registered {
  std::shared_ptr<CapturedLog> lines = std::make_shared<CapturedLog>();
  obs::LevelVar level = obs::NewLevelVar(logging::kDebug);
  Registered() { framework::append_global_callback_handlers({New(obs::New(lines, level))}); }
};
// The local static is built on the first call and only once, so the handler is appended a single
// time; a second one would log every line twice. The first call has to come before a run starts,
// because run_agent itself gets here only when the run is over. The level is shared too, so each
// test sets the one it needs.
Registered& registered() {
  static Registered r;
  return r;
}

framework::MessagePtr user(std::string text) {
  return std::make_shared<framework::Message>(framework::Message{.role = "user", .content = std::move(text)});
}

// A run with one tool call, then an answer, under run id r1; the lines it logged.
std::vector<std::string> run_agent(std::vector<FakeTurn> script, bool streaming) {
  auto model = std::make_shared<FakeChatModel>(std::move(script));
  auto echo = FakeTool::invokable("echo", [](const Context&, const std::string& args) { return args; });
  auto agent =
      framework::new_chat_model_agent(Context(), {.name = "helper", .model = model, .tools = {echo}});
  EXPECT_TRUE(agent) << agent.error().message();
  if (!agent) return {};
  // The events are read and the run is waited for before the lines are taken, since taking them
  // earlier could miss some. Taking also empties the log, so the next run starts with none of
  // these lines.
  framework::RunHandle run =
      framework::start_run(obs::WithRunID(Context(), "r1"), *agent, {{user("hi")}, streaming});
  (void)tessarune::testing::read_events(run.events());
  (void)run.wait();
  return registered().lines->take_lines();
}

// Fits seconds and milliseconds only, which is enough for runs this short. The end anchor requires
// the duration to be the last field on the line.
const std::string kDur = "dur=[0-9.]+m?s$";

TEST(HookInAnAgentRun, ModelCallsAtInfoToolsAndTheAgentAtDebug) {
  registered().level->store(logging::kDebug);
  const auto lines =
      run_agent({FakeTurn::calls({fake_call("c1", "echo", "{}")}), FakeTurn::text("done")}, false);
  // Lines appear in the order in which components end: the model asks for the tool, the tool runs,
  // the model answers, and the agent that encloses them ends last.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      ContainsRegex("^\\[Info\\] \\[run=r1\\] component finished component=ChatModel type=fake " + kDur));
  EXPECT_THAT(lines[1],
              ContainsRegex("^\\[Debug\\] \\[run=r1\\] component finished component=Tool name=echo " + kDur));
  EXPECT_THAT(
      lines[2],
      ContainsRegex("^\\[Info\\] \\[run=r1\\] component finished component=ChatModel type=fake " + kDur));
  EXPECT_THAT(lines[3],
              ContainsRegex("^\\[Debug\\] \\[run=r1\\] component finished component=Agent name=helper "
                            "type=ChatModelAgent " +
                            kDur));

  // The handler is already registered, so this shows that a change to the shared level reaches it.
  // Of the four lines only the two model calls remain.
  registered().level->store(logging::kInfo);
  const auto at_info =
      run_agent({FakeTurn::calls({fake_call("c1", "echo", "{}")}), FakeTurn::text("done")}, false);
  ASSERT_EQ(at_info.size(), 2u);
  for (const auto& l : at_info) EXPECT_THAT(l, HasSubstr("component=ChatModel"));
}

TEST(HookInAnAgentRun, StreamedRepliesAndFailedCalls) {
  registered().level->store(logging::kInfo);
  // A streamed reply is reported as ready, not as finished.
  EXPECT_THAT(run_agent({FakeTurn::text("hello")}, true),
              ElementsAre(ContainsRegex("^\\[Info\\] \\[run=r1\\] component stream ready component=ChatModel "
                                        "type=fake " +
                                        kDur)));
  // For a failure the error text follows the duration, so the shared pattern with its end anchor
  // cannot be used here.
  EXPECT_THAT(
      run_agent({FakeTurn::error(Error("upstream: 502 bad gateway"))}, false),
      ElementsAre(ContainsRegex("^\\[Info\\] \\[run=r1\\] component failed component=ChatModel type=fake "
                                "dur=[0-9.]+m?s err=upstream: 502 bad gateway$")));
}

// The handler alone, with a clock that moves only when the test says so.
struct Driven {
  std::shared_ptr<CapturedLog> lines = std::make_shared<CapturedLog>();
  obs::LevelVar level = obs::NewLevelVar(logging::kDebug);
  std::chrono::steady_clock::time_point now{};
  // The clock captures this object, so a Driven must not be copied or moved: the new handler would
  // go on reading the old one's time. The handler also comes last because its initialiser uses the
  // members above it.
  Handler h{obs::New(lines, level), [this] { return now; }};

  // The start time travels in the returned context, so the matching end has to be given that
  // context and not the one passed in.
  Context start(const Context& ctx, const RunInfo& info) { return h.on_start(ctx, &info, {}); }
  void end(const Context& ctx, const RunInfo& info) { h.on_end(ctx, &info, {}); }
};

TEST(HookDriven, DurationIsRoundedToTheMillisecond) {
  // Durations go to the nearest millisecond with halves rounded up: 1234400us gives 1.234s but
  // 1234500us gives 1.235s, and 500us gives 1ms where 400us gives 0s. In 61s and 499us the
  // remainder vanishes, leaving 1m1s.
  const struct {
    Duration took;
    const char* dur;
  } cases[] = {
      {1234400us, "dur=1.234s"}, {1234500us, "dur=1.235s"}, {400us, "dur=0s"},
      {500us, "dur=1ms"},        {0us, "dur=0s"},           {61s + 499us, "dur=1m1s"},
  };
  for (const auto& c : cases) {
    Driven d;
    // The name is empty, and the expected line has no name field at all.
    const RunInfo model{.name = "", .type = "openai", .component = "ChatModel"};
    const Context ctx = d.start(obs::WithRunID(Context(), "r1"), model);
    d.now += c.took;
    d.end(ctx, model);
    EXPECT_THAT(
        d.lines->take_lines(),
        ElementsAre(std::string("[Info] [run=r1] component finished component=ChatModel type=openai ") +
                    c.dur));
  }
}

TEST(HookDriven, LevelByComponent) {
  // The component is matched by exact spelling, so chatmodel in small letters falls to debug like
  // a tool or a graph.
  const struct {
    const char* component;
    const char* tag;
  } cases[] = {{"ChatModel", "[Info]"}, {"Embedding", "[Info]"},  {"Retriever", "[Info]"},
               {"Indexer", "[Info]"},   {"chatmodel", "[Debug]"}, {"Tool", "[Debug]"},
               {"Graph", "[Debug]"}};
  for (const auto& c : cases) {
    Driven d;
    const RunInfo info{.name = "n", .component = c.component};
    d.end(d.start(Context(), info), info);
    const auto lines = d.lines->take_lines();
    ASSERT_EQ(lines.size(), 1u) << c.component;
    EXPECT_THAT(lines[0], ::testing::StartsWith(std::string(c.tag) + " component finished")) << c.component;

    // The second round uses the same handler at the higher level, where the debug components log
    // nothing.
    d.level->store(logging::kInfo);
    d.end(d.start(Context(), info), info);
    EXPECT_EQ(d.lines->take_lines().size(), std::string(c.tag) == "[Info]" ? 1u : 0u) << c.component;
  }
}

TEST(HookDriven, TheSixtyFifthStartIsNotRecorded) {
  Driven d;
  // Entry 0 is the bare context, so entry i is what the i-th start returned, each nested in the
  // one before. Component i starts at i - 1 ms.
  std::vector<Context> ctxs{Context()};
  std::vector<RunInfo> infos;
  for (int i = 1; i <= 65; ++i) {
    infos.push_back({.name = "n" + std::to_string(i), .component = "Tool"});
    ctxs.push_back(d.start(ctxs.back(), infos.back()));
    d.now += 1ms;
  }
  // Ends come innermost first; each pops the newest recorded entry, so the 65th component's end
  // reports the 64th one's name and start, and the outermost end finds nothing left.
  for (int i = 65; i >= 1; --i) d.end(ctxs[i], infos[i - 1]);
  const auto lines = d.lines->take_lines();
  ASSERT_EQ(lines.size(), 65u);
  // At i = 0 component 65 ends but entry 64 is popped. It started at 63 ms and ends at 65 ms,
  // which gives 2ms, the same as 66 - 64. At i = 63 entry 1 is popped, with 65ms.
  for (int i = 0; i < 64; ++i) {
    const int entry = 64 - i;  // the entry popped; it started at entry - 1 ms, and the ends come at 65 ms
    EXPECT_EQ(lines[i], "[Debug] component finished component=Tool name=n" + std::to_string(entry) +
                            " dur=" + std::to_string(66 - entry) + "ms");
  }
  // With no entry left, the name comes from the info passed to the end, and the duration is left
  // out.
  EXPECT_EQ(lines[64], "[Debug] component finished component=Tool name=n1");
}

TEST(HookDriven, EndsWithoutARecordedStart) {
  Driven d;
  const RunInfo tool{.name = "ls", .type = "fs", .component = "Tool"};
  // An end without a recorded start is still logged, from the info it is given.
  d.end(Context(), tool);
  // With neither a record nor an info the component is written as Unknown. The error text is
  // logged as it is, colon included.
  d.h.on_error(Context(), nullptr, Error("boom: it broke"));
  // A stream-input start records nothing, so its end has no duration either.
  ASSERT_FALSE(d.h.needed(Context(), &tool, framework::Timing::start_with_stream_input));
  const Context c = d.h.on_start_with_stream_input(Context(), &tool, {});
  d.end(c, tool);
  EXPECT_THAT(d.lines->take_lines(),
              ElementsAre("[Debug] component finished component=Tool name=ls type=fs",
                          "[Debug] component failed component=Unknown err=boom: it broke",
                          "[Debug] component finished component=Tool name=ls type=fs"));
}

TEST(HookDriven, StreamReadyClosesTheCopyUnreadAndLogsAtOnce) {
  Driven d;
  const RunInfo model{.type = "openai", .component = "ChatModel"};
  const Context ctx = d.start(Context(), model);
  d.now += 5ms;
  auto [reader, writer] = make_stream<framework::MessagePtr>(0);
  // The handler asks for these four timings. The test above shows it declining the one for stream
  // input.
  for (framework::Timing t : {framework::Timing::start, framework::Timing::end, framework::Timing::error,
                              framework::Timing::end_with_stream_output}) {
    EXPECT_TRUE(d.h.needed(ctx, &model, t));
  }
  // The writer is still open and has sent nothing, so the 5ms is the time until the stream was
  // ready, not its length. Reading from the copy here would wait for a message that does not come.
  d.h.on_end_with_stream_output(ctx, &model, {.messages = std::move(reader)});
  EXPECT_THAT(d.lines->take_lines(),
              ElementsAre("[Info] component stream ready component=ChatModel type=openai dur=5ms"));
  EXPECT_FALSE(writer.send(nullptr)) << "the copy was closed";
}

}  // namespace
}  // namespace tessarune::hook
