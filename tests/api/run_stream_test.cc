// POST /v2/run over the real runtime: a message streamed from start to finish, the answers given
// before any stream opens, the start timeout, and commands expanded before the model sees them.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message/message.h"
#include "run_server.h"

namespace tessarune::api::testing {
namespace {

using ::tessarune::testing::attr_text;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(RunStream, AMessageStreamsStartedTextAndSuccessThenTheTurnIsArchived) {
  RunServer s;
  const std::string id = s.newSession();
  // Queued before the request, since the model may be asked as soon as the server takes the
  // message. Each content chunk becomes its own TEXT_MESSAGE_CONTENT event, and the archived
  // answer joins "Hel" and "lo" to "Hello".
  s.tree.llm.push(fake::stream_reply(
      {fake::content_chunk("Hel"), fake::content_chunk("lo"), fake::finish_chunk("stop")}));

  // The threadId is padded with two spaces and a newline, yet the event must carry the bare id, so
  // the server has to trim it before the lookup. The runId mixes letters, a digit, a dash, a dot
  // and a colon, which must be accepted and echoed unchanged.
  auto c = s.runToEnd({{"threadId", "  " + id + "\n"}, {"runId", "run-a.1:x"}, {"query", "hi there"}});
  ASSERT_EQ(c->status(), 200);
  EXPECT_THAT(c->types(), ElementsAre("RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"));
  const auto events = c->events();
  EXPECT_EQ(events[0]["threadId"], id);
  EXPECT_EQ(events[0]["runId"], "run-a.1:x");
  EXPECT_EQ(events[2]["delta"], "Hel");
  EXPECT_EQ(events[5]["outcome"]["type"], "success");
  EXPECT_EQ(events[5]["runId"], "run-a.1:x");

  // The stream ends only once the turn is archived and released.
  const auto messages = s.session(id)->Messages(false);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]->content, "hi there");
  EXPECT_EQ(messages[1]->content, "Hello");
  // The ids seen live must be the ones the messages view gives later, or a client could not match
  // streamed text with the reloaded transcript.
  EXPECT_EQ(c->textMessageIDs(), s.assistantViewIDs(id));
  const auto runs = s.runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].RunID, "run-a.1:x");
  EXPECT_EQ(runs[0].State, storage::RunState::completed);
  // The session had no agent: the default one is stored.
  EXPECT_EQ(s.session(id)->AgentID(), "main");
  const auto started = s.server->logs->with_message("[run=run-a.1:x] run started");
  ASSERT_EQ(started.size(), 1u);
}

// A rate limit that says when to come back is tried again then, not sooner, and the stream says
// how long the wait is.
TEST(RunStream, A429IsRetriedAfterTheWaitItsRetryAfterAsksFor) {
  RunServer s;
  fake::FakeReply limited = fake::error_reply(429, "slow down", "rate_limit_exceeded");
  // Two seconds here must come out as a wait_ms of 2000 in the stream and as a gap of at least 2s
  // between the two model requests.
  limited.headers = {{"Retry-After", "2"}};
  s.tree.llm.push(limited);
  s.answer("at last");
  auto c = s.runToEnd({{"threadId", s.newSession()}, {"query", "hi"}});
  // types() shows a CUSTOM event by its name, which is how model_retry appears. It stands before
  // TEXT_MESSAGE_START because the refused attempt streamed no text.
  EXPECT_THAT(c->types(), ElementsAre("RUN_STARTED", "model_retry", "TEXT_MESSAGE_START",
                                      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"));
  EXPECT_EQ(c->events()[1]["value"]["wait_ms"], 2000);
  const auto requests = s.tree.llm.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].at - requests[0].at, 2s);
}

TEST(RunStream, RequestsThatCannotStartAreAnsweredBeforeAnyStreamOpens) {
  RunServer s;
  const std::string id = s.newSession();
  s.tree.dir.write("sessions/" + id + "/workspace/folder/.keep", "");
  const std::string pipe = s.tree.dir.path() + "/sessions/" + id + "/workspace/pipe.png";
  // mkfifo makes no parent folders, so the workspace must exist by now; the write above puts a
  // file below it. A blocking open of a pipe without a writer would hang, so the pipe case gets
  // its 400 only if the server looks at the file's kind first.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  s.tree.dir.write("sessions/" + id + "/workspace/note.txt", "n");
  const std::string long_id(129, 'a');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
    std::string message;  // a part of the error text; "" for any
  };
  const std::vector<Case> cases = {
      {"no JSON", "{", 400, "invalid_body", "invalid body"},
      {"a member of the wrong kind", R"({"threadId":"x","query":7})", 400, "invalid_body", "invalid body"},
      {"no threadId", R"({"query":"hi"})", 400, "invalid_body", "threadId is required"},
      {"a blank threadId", R"({"threadId":" \t\r\n","query":"hi"})", 400, "invalid_body",
       "threadId is required"},
      {"an unknown thread", R"({"threadId":"nosuch","query":"hi"})", 404, "thread_not_found", ""},
      {"only threadId attaches to no run", R"({"threadId":")" + id + R"("})", 404, "run_not_live",
       "the run is no longer live"},
      {"a white-space query attaches", R"({"threadId":")" + id + R"(","runId":"r1","query":" \n"})", 404,
       "run_not_live", ""},
      {"a runId of 129 characters",
       R"({"threadId":")" + id + R"(","runId":")" + long_id + R"(","query":"hi"})", 400, "invalid_body",
       "runId"},
      {"a runId with a slash", R"({"threadId":")" + id + R"(","runId":"../x","query":"hi"})", 400,
       "invalid_body", "runId"},
      {"a blank runId", R"({"threadId":")" + id + R"(","runId":"  ","query":"hi"})", 400, "invalid_body",
       "runId"},
      {"an action command", R"({"threadId":")" + id + R"(","query":"/new"})", 400, "command_not_runnable",
       "command is not runnable from a message: /new"},
      {"a user message of blanks only",
       R"({"threadId":")" + id + R"(","messages":[{"role":"user","content":" "}]})", 400, "empty_message",
       ""},
      // What is wrong with an attachment is the client's to mend.
      {"a folder attached", R"({"threadId":")" + id + R"(","query":"see","attachments":[{"path":"folder"}]})",
       400, "invalid_body", "attachment \"\" is a directory"},
      {"a pipe attached", R"({"threadId":")" + id + R"(","query":"see","attachments":[{"path":"pipe.png"}]})",
       400, "invalid_body", "attachment \"\" is not a regular file"},
      {"an attachment without a path", R"({"threadId":")" + id + R"(","attachments":[{"name":"a.txt"}]})",
       400, "invalid_body", "attachment \"a.txt\" has no path"},
      {"a null attachment", R"({"threadId":")" + id + R"(","query":"see","attachments":[null]})", 400,
       "invalid_body", "attachment \"\" has no path"},
      {"a missing attachment", R"({"threadId":")" + id + R"(","attachments":[{"path":"gone.txt"}]})", 400,
       "invalid_body", "gone.txt"},
      {"a NUL in an attachment's path",
       R"({"threadId":")" + id + R"(","query":"see","attachments":[{"path":"note.txt\u0000.png"}]})", 400,
       "invalid_body", "invalid workspace file name"},
      {"decisions without a pending approval",
       R"({"threadId":")" + id + R"(","resume":[{"interruptId":"i1","payload":{"approved":true}}]})", 409,
       "no_pending_interrupt", "no pending approval"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const JsonAnswer a = call(*s.server, "POST", "/v2/run", k.body);
    EXPECT_EQ(a.status, k.status) << a.text;
    EXPECT_EQ(a.body.value("code", ""), k.code);
    EXPECT_THAT(a.body.value("error", ""), HasSubstr(k.message));
  }
  // The table only looks for a part of the text; this pins that nothing follows the command's
  // name.
  EXPECT_THAT(call(*s.server, "POST", "/v2/run", R"({"threadId":")" + id + R"(","query":"/new"})")
                  .body.value("error", ""),
              EndsWith(": /new"));
  // None of them reached the model or left a run behind, or was taken for a failure of the server.
  EXPECT_TRUE(s.tree.llm.requests().empty());
  EXPECT_TRUE(s.runs(id).empty());
  EXPECT_TRUE(s.server->logs->with_message("[api] request failed").empty());
}

TEST(RunStream, ARunIDTheSessionAlreadyUsedIsRefusedAndTheOldRowKept) {
  RunServer s;
  const std::string id = s.newSession();
  s.answer("first");
  // Read to the end, so the first run is closed before the second request; otherwise that one
  // could be refused for a busy session rather than for its runId.
  ASSERT_EQ(s.runToEnd({{"threadId", id}, {"runId", "mine"}, {"query", "one"}})->status(), 200);

  const JsonAnswer again =
      call(*s.server, "POST", "/v2/run",
           json::encode(json::Ordered{{"threadId", id}, {"runId", "mine"}, {"query", "two"}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(failure(again), "invalid_body: runId is already used in this session");
  const auto runs = s.runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].State, storage::RunState::completed);
  // Just "one" and its answer "first": the refused query must not reach the transcript.
  EXPECT_EQ(s.session(id)->Len(), 2);
}

TEST(RunStream, AnAttachmentCarriesItsSizeOnDiskAndItsMime) {
  RunServer s;
  const std::string id = s.newSession();
  s.tree.dir.write("sessions/" + id + "/workspace/notes/plan.md", "12345");
  s.answer("read it");
  // There is no query, so the attachment alone has to be enough to start a run. The client claims
  // 999 bytes, but the file holds "12345", so the stored size must be 5; the name plan.md is taken
  // from the last part of the path.
  auto c = s.runToEnd({{"threadId", id},
                       {"attachments", json::Ordered::array({{{"path", "notes/plan.md"}, {"size", 999}}})}});
  ASSERT_EQ(c->status(), 200);
  const auto stored = message::ReadAttachments(s.session(id)->Messages(false).at(0));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0),
            (message::Attachment{"plan.md", "notes/plan.md", 5, message::MIMEOfExt("plan.md")}));
}

TEST(RunStream, ATurnThatDoesNotStartInTimeGivesOnlyTheStartFailureEvent) {
  // The agent is never built: only the timeout ends the build.
  RunServer s(
      "model: acme/chat", [](Server& api) { api.SetStartTimeoutSource([] { return Duration(1s); }); }, true);
  // The held builder waits on the turn's context and then returns its error, so the one-second
  // start timeout is what ends this turn. The source is set while the server is being constructed,
  // ahead of the request.
  const std::string id = s.newSession();

  auto c = s.runToEnd({{"threadId", id}, {"query", "hi"}});
  ASSERT_EQ(c->status(), 200);
  const auto events = c->events();
  ASSERT_EQ(events.size(), 1u);
  // The whole object is compared: this error carries no timestamp or run id, and no RUN_STARTED
  // comes before it. The status is still 200, because the failure is told inside the stream.
  EXPECT_EQ(events[0],
            (json::Ordered{
                {"type", "RUN_ERROR"}, {"code", "turn_start_timeout"}, {"message", "turn start timeout"}}));
  const auto logged = s.server->logs->with_message("[api] run did not start");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(attr_text(logged[0], "code"), "turn_start_timeout");
  const auto runs = s.runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].State, storage::RunState::failed);
  EXPECT_EQ(runs[0].ErrorMessage, "turn start timeout");
  EXPECT_TRUE(s.tree.llm.requests().empty());
}

TEST(RunStream, APromptCommandReachesTheModelExpanded) {
  RunServer s;
  const std::string id = s.newSession();
  s.answer("reviewed");
  // The capital R must still find the command, and "src" must end up on its own line after the
  // prompt. The transcript keeps the expanded text, the same as the model receives, not what the
  // user typed.
  ASSERT_EQ(s.runToEnd({{"threadId", id}, {"query", "/Review src"}})->status(), 200);
  const auto sent = s.tree.llm.requests().at(0).json()["messages"];
  EXPECT_EQ(sent[sent.size() - 1]["content"],
            "Review the current working tree changes. Focus on correctness, error handling, and regressions. "
            "Read the files you need before judging.\nsrc");
  EXPECT_EQ(s.session(id)->Messages(false).at(0)->content, sent[sent.size() - 1]["content"]);
}

TEST(RunStream, TheLastUserMessageStandsInForABlankQuery) {
  RunServer s;
  const std::string id = s.newSession();
  s.answer("ok");
  // Searched from the end: message 3 is a user's but blank, message 2 is the assistant's, so
  // message 1 is used. Its text parts " from " and "parts " are joined and trimmed to "from
  // parts"; the image part's "no" is left out although it has a text member.
  const json::Ordered messages =
      json::Ordered::array({{{"id", "1"},
                             {"role", "user"},
                             {"content", json::Ordered::array({{{"type", "text"}, {"text", " from "}},
                                                               {{"type", "image"}, {"text", "no"}},
                                                               {{"type", "text"}, {"text", "parts "}}})}},
                            {{"id", "2"}, {"role", "assistant"}, {"content", "not this"}},
                            {{"id", "3"}, {"role", "user"}, {"content", "  "}}});
  ASSERT_EQ(s.runToEnd({{"threadId", id}, {"query", " "}, {"messages", messages}})->status(), 200);
  EXPECT_EQ(s.session(id)->Messages(false).at(0)->content, "from parts");
}

}  // namespace
}  // namespace tessarune::api::testing
