// The renderer: each run-event kind as AG-UI events, the end rules of a run stream, and the
// session stream's announcements.
#include "transport/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/text.h"

namespace tessarune::transport {
namespace {

using contract::RunEvent;
using Kind = contract::RunEventKind;

// A writer that keeps what it is given, and fails every write from the n-th on when asked to.
class Lines final : public Writer {
 public:
  // With the default of -1 no write fails. A value of n lets n writes through and refuses the
  // next, so Lines(2) accepts two and fails the third.
  explicit Lines(int fail_from = -1) : fail_from_(fail_from) {}
  Result<void> Write(std::string_view bytes) override {
    // A refused write adds nothing to text_ and leaves writes_ as it is, so once the limit is
    // reached all later writes fail too.
    if (fail_from_ >= 0 && writes_ >= fail_from_) return fail(ErrClientGone);
    ++writes_;
    text_ += bytes;
    return ok();
  }
  // Every line as JSON text, its time stamp checked and dropped and fresh UUIDs shown as "<uuid>".
  std::vector<std::string> events() const {
    // The lines are parsed and encoded again with their keys in the order they were written, so a
    // comparison with these strings also checks the order of the fields.
    std::vector<std::string> out;
    for (const auto& line : text::split(text_, "\n")) {
      // The text ends in a newline, which makes split return an empty last piece.
      if (line.empty()) continue;
      auto j = json::parse_ordered(line).value();
      // The stamp differs from run to run, so only its type is checked before it is removed. A
      // line without one fails here, as the lookup then gives null.
      EXPECT_TRUE(j["timestamp"].is_number_integer()) << line;
      j.erase("timestamp");
      // Only a canonical UUID is masked. An id the test supplied, such as "m9" or "c", stays
      // visible and is compared literally.
      if (j["type"] == "TOOL_CALL_RESULT") {
        if (is_canonical_uuid(j["messageId"].get<std::string>())) j["messageId"] = "<uuid>";
        if (is_canonical_uuid(j["toolCallId"].get<std::string>())) j["toolCallId"] = "<uuid>";
      }
      out.push_back(json::encode(j));
    }
    return out;
  }
  // For tests that must look at generated values themselves, such as a fresh run id.
  const std::string& text() const { return text_; }

 private:
  int fail_from_;
  int writes_ = 0;
  std::string text_;
};

// The whole queue is filled on the calling thread before a reader exists, so these tests depend on
// a channel made with 0 accepting events without a waiting receiver.
Channel<RunEvent> queue_of(std::vector<RunEvent> events) {
  Channel<RunEvent> q(0);
  // The vector is this function's own copy, so moving out of it leaves the caller's events usable.
  for (auto& e : events) q.send(std::move(e));
  // Closing tells the renderer that the run is over. Without it the renderer would wait for
  // another event instead of writing the end of the stream.
  q.close();
  return q;
}

// All fields but the kind keep their defaults, so a case sets just what it needs and also shows
// how unset fields are rendered.
RunEvent ev(Kind k) {
  RunEvent e;
  e.Kind = k;
  return e;
}

// Both frame strings contain thread "t" and run "r", so a test that compares with them has to pass
// these ids to RenderStream.
const std::string kStarted = R"({"type":"RUN_STARTED","threadId":"t","runId":"r"})";
const std::string kSuccess =
    R"({"type":"RUN_FINISHED","threadId":"t","runId":"r","outcome":{"type":"success"}})";

// One event and the lines it should add. EachKind puts the frame around them, so an empty want
// means that the event leaves no trace in the stream.
struct KindCase {
  std::string name;
  RunEvent event;
  std::vector<std::string> want;  // between RUN_STARTED and the end
};

// run_error and interrupt have no case here: they change how a stream ends, while EachKind expects
// each case to end in kSuccess. EndRules covers them.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  // fill is auto because each lambda has a type of its own. It changes a fresh event, so nothing
  // carries over from one case to the next.
  auto add = [&](std::string name, Kind k, auto fill, std::vector<std::string> want) {
    RunEvent e = ev(k);
    fill(e);
    cases.push_back({std::move(name), std::move(e), std::move(want)});
  };
  // Owner is sent under the key "name".
  add("0 text start", Kind::text_start,
      [](RunEvent& e) { e.MsgID = "m", e.Role = "assistant", e.Owner = "main"; },
      {R"({"type":"TEXT_MESSAGE_START","messageId":"m","role":"assistant","name":"main"})"});
  // A set Sub is added as the last field, subagentRunId. The cases that leave it empty expect no
  // such key at all.
  add("1 text delta", Kind::text_delta, [](RunEvent& e) { e.MsgID = "m", e.Text = "hi", e.Sub = "s"; },
      {R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"m","delta":"hi","subagentRunId":"s"})"});
  add("2 text end", Kind::text_end, [](RunEvent& e) { e.MsgID = "m"; },
      {R"({"type":"TEXT_MESSAGE_END","messageId":"m"})"});
  // One run event becomes two lines here: the outer reasoning block opens first, then the message
  // inside it.
  add("3 reasoning start", Kind::reasoning_start, [](RunEvent& e) { e.MsgID = "m"; },
      {R"({"type":"REASONING_START","messageId":"m"})",
       R"({"type":"REASONING_MESSAGE_START","messageId":"m","role":"reasoning"})"});
  add("4 reasoning delta", Kind::reasoning_delta, [](RunEvent& e) { e.MsgID = "m", e.Text = "so"; },
      {R"({"type":"REASONING_MESSAGE_CONTENT","messageId":"m","delta":"so"})"});
  // The reverse of the start: the inner message is closed before the block around it.
  add("5 reasoning end", Kind::reasoning_end, [](RunEvent& e) { e.MsgID = "m"; },
      {R"({"type":"REASONING_MESSAGE_END","messageId":"m"})", R"({"type":"REASONING_END","messageId":"m"})"});
  add("6 tool start", Kind::tool_call_start,
      [](RunEvent& e) { e.ToolID = "c", e.ToolName = "grep", e.MsgID = "m"; },
      {R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"grep","parentMessageId":"m"})"});
  // An empty MsgID leaves parentMessageId out; it is not sent as an empty string.
  add("6 tool start without parent", Kind::tool_call_start,
      [](RunEvent& e) { e.ToolID = "c", e.ToolName = "g"; },
      {R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"g"})"});
  add("7 tool args", Kind::tool_call_args, [](RunEvent& e) { e.ToolID = "c", e.Text = "{}", e.Sub = "s"; },
      {R"({"type":"TOOL_CALL_ARGS","toolCallId":"c","delta":"{}","subagentRunId":"s"})"});
  add("8 tool end", Kind::tool_call_end, [](RunEvent& e) { e.ToolID = "c"; },
      {R"({"type":"TOOL_CALL_END","toolCallId":"c"})"});
  // A result is a message of its own, so without a MsgID it gets a fresh UUID as messageId, while
  // the call id stays as given.
  add("9 tool result", Kind::tool_result, [](RunEvent& e) { e.ToolID = "c", e.Text = "out"; },
      {R"({"type":"TOOL_CALL_RESULT","messageId":"<uuid>","toolCallId":"c","content":"out","role":"tool"})"});
  // A given MsgID is passed on unchanged, so the client sees the same id as the kept message.
  add("9 tool result with the id its message is kept under", Kind::tool_result,
      [](RunEvent& e) { e.MsgID = "m9", e.ToolID = "c", e.Text = "out"; },
      {R"({"type":"TOOL_CALL_RESULT","messageId":"m9","toolCallId":"c","content":"out","role":"tool"})"});
  // With neither id set, both are made up. The mask shows that each is a canonical UUID, but not
  // whether the two differ.
  add("9 tool result without id", Kind::tool_result, [](RunEvent& e) { e.Text = "out", e.Sub = "s"; },
      {R"({"type":"TOOL_CALL_RESULT","messageId":"<uuid>","toolCallId":"<uuid>","content":"out","role":"tool",)"
       R"("subagentRunId":"s"})"});
  add("10 tool failed", Kind::tool_failed,
      [](RunEvent& e) { e.ToolID = "c", e.Text = "bad", e.ToolName = "x"; },
      {R"({"type":"CUSTOM","name":"tool_failed","value":{"tool_call_id":"c","error":"bad","tool_name":"x"}})"});
  // Without a ToolName the tool_name key is dropped, while the call id and the error stay.
  add("10 tool failed without name", Kind::tool_failed, [](RunEvent& e) { e.ToolID = "c", e.Text = "bad"; },
      {R"({"type":"CUSTOM","name":"tool_failed","value":{"tool_call_id":"c","error":"bad"}})"});
  // A message is announced by opening and closing it at once, with no content line between.
  add("11 announce", Kind::message_announce, [](RunEvent& e) { e.MsgID = "m", e.Role = "assistant"; },
      {R"({"type":"TEXT_MESSAGE_START","messageId":"m","role":"assistant"})",
       R"({"type":"TEXT_MESSAGE_END","messageId":"m"})"});
  add("12 compaction", Kind::compaction,
      [](RunEvent& e) {
        // The time is sent in UTC with trailing zeros of the fraction cut: 03:04:05.120 at +01:00
        // becomes 02:04:05.12Z.
        e.Agent = "main", e.At = Time::parse_rfc3339("2025-01-02T03:04:05.120+01:00").value();
      },
      {R"({"type":"CUSTOM","name":"context_compacted","value":{"agent":"main","at":"2025-01-02T02:04:05.12Z"}})"});
  // The values are positional. 10, 100 and 80 come out as used_tokens, context_window and
  // summarize_at, while the 2 after them is not sent. A default Time is rendered as the first
  // instant of year 1.
  add("13 context usage", Kind::context_usage,
      [](RunEvent& e) { e.Usage = contract::ContextUsage{"main", "p", "m", 10, 100, 80, 2, Time()}; },
      {R"({"type":"CUSTOM","name":"context_usage","value":{"agent":"main","provider":"p","model":"m",)"
       R"("used_tokens":10,"context_window":100,"summarize_at":80,"updated_at":"0001-01-01T00:00:00Z"}})"});
  // On a run stream a pending approval adds no line, since the run reports it through its
  // interrupt end. RenderSession is what announces it.
  add("15 on a run stream", Kind::approval_pending,
      [](RunEvent& e) {
        e.RunID = "r", e.Pending = {{"i1", std::nullopt}};
      },
      {});
  add("16 approval resolved", Kind::approval_resolved,
      [](RunEvent& e) { e.InterruptID = "i", e.Approved = true, e.Reason = "ok", e.RunID = "r2"; },
      {R"({"type":"CUSTOM","name":"approval_resolved","value":{"interrupt_id":"i","approved":true,"reason":"ok",)"
       R"("run_id":"r2"}})"});
  add("17 run started", Kind::run_started,
      [](RunEvent& e) { e.RunID = "r2", e.TurnKind = contract::TurnKind::resume; },
      {R"({"type":"CUSTOM","name":"run_started","value":{"run_id":"r2","kind":"resume"}})"});
  // The cast makes a value the renderer has no name for. It must still produce a valid event, with
  // "unknown" as the kind.
  add("17 run started of an unknown kind", Kind::run_started,
      [](RunEvent& e) { e.RunID = "r2", e.TurnKind = static_cast<contract::TurnKind>(7); },
      {R"({"type":"CUSTOM","name":"run_started","value":{"run_id":"r2","kind":"unknown"}})"});
  add("18 model retry", Kind::model_retry, [](RunEvent& e) { e.Text = "429, again", e.Agent = "main"; },
      {R"({"type":"CUSTOM","name":"model_retry","value":{"message":"429, again","agent":"main"}})"});
  add("18 model retry without agent", Kind::model_retry, [](RunEvent& e) { e.Text = "again"; },
      {R"({"type":"CUSTOM","name":"model_retry","value":{"message":"again"}})"});
  // The wait is sent as a whole number of milliseconds. The two cases above leave it unset and
  // expect no wait_ms key.
  add("18 model retry with its wait", Kind::model_retry,
      [](RunEvent& e) { e.Text = "429", e.Wait = std::chrono::milliseconds(2500); },
      {R"({"type":"CUSTOM","name":"model_retry","value":{"message":"429","wait_ms":2500}})"});
  // A kind the renderer does not know is skipped, and the run still ends in success.
  add("unknown kind", static_cast<Kind>(42), [](RunEvent&) {}, {});
  return cases;
}

// Each case gets a writer and a stream of its own, so a wrong line can't shift the expectations of
// the next case.
TEST(RenderStream, EachKind) {
  for (const auto& tc : kind_cases()) {
    SCOPED_TRACE(tc.name);
    Lines w;
    EXPECT_TRUE(RenderStream(w, "t", "r", queue_of({tc.event})).has_value());
    // The full expected stream is the start, the lines of the case and the success end, compared
    // as a whole so that extra lines fail too.
    std::vector<std::string> want = {kStarted};
    want.insert(want.end(), tc.want.begin(), tc.want.end());
    want.push_back(kSuccess);
    EXPECT_EQ(w.events(), want);
  }
}

TEST(RenderStream, ACompactionWithoutATimeIsStampedNow) {
  Lines w;
  RunEvent e = ev(Kind::compaction);
  e.Agent = "main";
  // The stamp must fall between this moment and the check below. Whole seconds are compared, so a
  // fraction shortened in the text can't fail the test.
  const Time before = Time::now();
  ASSERT_TRUE(RenderStream(w, "t", "r", queue_of({e})).has_value());
  // Piece 0 is RUN_STARTED, so piece 1 is the compaction.
  const auto j = json::parse(text::split(w.text(), "\n")[1]).value();
  const Time at = Time::parse_rfc3339(j["value"]["at"].get<std::string>()).value();
  EXPECT_GE(at.unix_seconds(), before.unix_seconds());
  EXPECT_LE(at.unix_seconds(), Time::now().unix_seconds());
}

TEST(RenderStream, EndRules) {
  RunEvent failed = ev(Kind::run_error);
  failed.Text = "model down", failed.Code = "upstream";
  RunEvent interrupted = ev(Kind::interrupt);
  // The values are id, reason, message, metadata and subagent. The empty subagent is left out of
  // the expected line.
  interrupted.Interrupts = {{"i1", "tool_call", "run it?", {{"tool", "execute"}}, ""}};
  RunEvent more = ev(Kind::interrupt);
  // Here the message is empty and the metadata null, and both keys are left out, while "sub"
  // appears as subagentRunId.
  more.Interrupts = {{"i2", "tool_call", "", nullptr, "sub"}};
  const std::string error = R"({"type":"RUN_ERROR","code":"upstream","message":"model down","runId":"r"})";
  // The interrupts of both events are gathered into a single RUN_FINISHED, in the order they
  // arrived.
  const std::string interrupt =
      R"({"type":"RUN_FINISHED","threadId":"t","runId":"r","outcome":{"type":"interrupt","interrupts":[)"
      R"({"id":"i1","reason":"tool_call","message":"run it?","metadata":{"tool":"execute"}},)"
      R"({"id":"i2","reason":"tool_call","subagentRunId":"sub"}]}})";

  {  // a failed run ends with its error
    Lines w;
    // All writes succeed here, so the returned error speaks of the run and not of the connection.
    const auto r = RenderStream(w, "t", "r", queue_of({failed}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrRunFailed));
    EXPECT_THAT(w.events(), ::testing::ElementsAre(kStarted, error));
  }
  {  // interrupts finish the run
    Lines w;
    // A run that stops for approval has not failed, so the result is a success.
    EXPECT_TRUE(RenderStream(w, "t", "r", queue_of({interrupted, more})).has_value());
    EXPECT_THAT(w.events(), ::testing::ElementsAre(kStarted, interrupt));
  }
  {  // an error is the last event: nothing follows it, no interrupt end, no second error
    Lines w;
    RunEvent text = ev(Kind::text_end);
    text.MsgID = "m";
    // The interrupt that came before the error is dropped as well: the stream is the start and one
    // RUN_ERROR, although five events were queued.
    EXPECT_FALSE(RenderStream(w, "t", "r", queue_of({interrupted, failed, text, failed, more})).has_value());
    EXPECT_THAT(w.events(), ::testing::ElementsAre(kStarted, error));
  }
  {  // a subscription dropped for falling behind gets no end
    Lines w;
    // The last argument tells the renderer, once the queue is closed, whether the subscription was
    // dropped. If so, even the interrupt already received is not reported, yet the call succeeds.
    EXPECT_TRUE(RenderStream(w, "t", "r", queue_of({interrupted}), [] { return true; }).has_value());
    EXPECT_THAT(w.events(), ::testing::ElementsAre(kStarted));
  }
  {  // a finished one does
    Lines w;
    EXPECT_TRUE(RenderStream(w, "t", "r", queue_of({}), [] { return false; }).has_value());
    EXPECT_THAT(w.events(), ::testing::ElementsAre(kStarted, kSuccess));
  }
  {  // an empty run id becomes a new one, the same in both frame events
    Lines w;
    ASSERT_TRUE(RenderStream(w, "t", "", queue_of({})).has_value());
    // The run id is random, so the lines are read one by one and compared with each other, not
    // with a fixed string.
    const auto lines = text::split(w.text(), "\n");
    const auto started = json::parse(lines[0]).value(), finished = json::parse(lines[1]).value();
    EXPECT_TRUE(is_canonical_uuid(started["runId"].get<std::string>()));
    EXPECT_EQ(finished["runId"], started["runId"]);
  }
  {  // after a failed write nothing more is written, and the run did not fail
    // Two writes pass, RUN_STARTED and the first delta. The second delta is refused, and neither
    // the third nor a RUN_FINISHED follows.
    Lines w(2);
    RunEvent text = ev(Kind::text_delta);
    text.MsgID = "m", text.Text = "x";
    EXPECT_TRUE(RenderStream(w, "t", "r", queue_of({text, text, text})).has_value());
    EXPECT_EQ(w.events().size(), 2u);
  }
}

// A session stream has no RUN_STARTED or RUN_FINISHED around it. Text, errors and interrupts
// belong to the run streams and are left out here.
TEST(RenderSession, AnnouncementsOnly) {
  // The values are positional: call id, tool name, arguments as JSON text, message, requesting
  // agent, subagent run and creation time.
  contract::InterruptDetail detail{"call-1",
                                   "execute",
                                   R"({"command":"ls","n":[1,2]})",
                                   "Run ls?",
                                   "main",
                                   "",
                                   Time::parse_rfc3339("2025-03-04T05:06:07Z").value()};
  RunEvent pending = ev(Kind::approval_pending);
  pending.RunID = "r1";
  // One event yields one line per entry. i1 has all its details; i2 has none and shows only id,
  // reason and run; i3 has empty details, so its text fields appear as "" while arguments and
  // created_at are left out.
  pending.Pending = {{"i1", detail}, {"i2", std::nullopt}, {"i3", contract::InterruptDetail{}}};
  RunEvent resolved = ev(Kind::approval_resolved);
  // Approved and Reason stay unset and are still sent, as false and "".
  resolved.InterruptID = "i1", resolved.RunID = "r2";
  RunEvent started = ev(Kind::run_started);
  // TurnKind keeps its default, which is rendered as "query".
  started.RunID = "r2";
  RunEvent text = ev(Kind::text_delta), error = ev(Kind::run_error), interrupt = ev(Kind::interrupt);

  Lines w;
  EXPECT_TRUE(
      RenderSession(w, "t", queue_of({text, pending, resolved, started, error, interrupt})).has_value());
  // Six events give five lines: three from the pending event, then one each for resolved and
  // started.
  EXPECT_THAT(
      w.events(),
      ::testing::ElementsAre(
          R"({"type":"CUSTOM","name":"approval_pending","value":{"interrupt_id":"i1","reason":"tool_call",)"
          R"("run_id":"r1","message":"Run ls?","tool_call_id":"call-1","tool_name":"execute",)"
          R"("requested_by_agent":"main","subagent_run_id":"","arguments":{"command":"ls","n":[1,2]},)"
          R"("created_at":"2025-03-04T05:06:07Z"}})",
          R"({"type":"CUSTOM","name":"approval_pending","value":{"interrupt_id":"i2","reason":"tool_call",)"
          R"("run_id":"r1"}})",
          R"({"type":"CUSTOM","name":"approval_pending","value":{"interrupt_id":"i3","reason":"tool_call",)"
          R"("run_id":"r1","message":"","tool_call_id":"","tool_name":"","requested_by_agent":"",)"
          R"("subagent_run_id":""}})",
          R"({"type":"CUSTOM","name":"approval_resolved","value":{"interrupt_id":"i1","approved":false,)"
          R"("reason":"","run_id":"r2"}})",
          R"({"type":"CUSTOM","name":"run_started","value":{"run_id":"r2","kind":"query"}})"));
}

TEST(RenderSession, ArgumentsThatAreNotJSONAreShownAsTheirText) {
  RunEvent pending = ev(Kind::approval_pending);
  pending.RunID = "r1";
  contract::InterruptDetail bad;
  bad.Arguments = "{not json";
  // The second entry shows that arguments which can't be parsed don't stop the entries after them.
  pending.Pending = {{"i1", bad}, {"i2", std::nullopt}};
  Lines w;
  EXPECT_TRUE(RenderSession(w, "t", queue_of({pending})).has_value());
  // The lines below index into the list, so a wrong count has to end the test here.
  ASSERT_EQ(w.events().size(), 2u);
  // As the pending-approval view shows them: the user still sees what is to run.
  EXPECT_THAT(w.events()[0], ::testing::HasSubstr(R"("arguments":"{not json")"));
  EXPECT_THAT(w.events()[1], ::testing::HasSubstr(R"("interrupt_id":"i2")"));
}

}  // namespace
}  // namespace tessarune::transport
