// Run streams of the real API that end in a stop or a failure, each written to STREAMS_DIR as a
// JSON array of its events, for tests/support/agui_verify.mjs to read as a standard AG-UI client
// would: an abort while text streams, an abort while a tool runs, the deletion of the session, the
// server's stop while text streams, a provider that times out, and, for comparison, a completed run.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../run_server.h"
#include "base/fs.h"
#include "support/eventually.h"

namespace tessarune::api::testing {
namespace {

void keep(const std::string& name, const EventClient& c) {
  json::Ordered all = json::Ordered::array();
  for (auto& e : c.events()) all.push_back(std::move(e));
  std::ofstream(std::string(STREAMS_DIR) + "/" + name + ".json") << json::encode(all);
}

// A streamed answer that sends its first words and then holds the stream open.
fake::FakeReply heldText() {
  fake::FakeReply held = fake::stream_reply({fake::content_chunk("partial ")});
  held.events->pop_back();  // no "[DONE]": the answer never ends
  held.hold_open = true;
  return held;
}

json::Ordered ask(const std::string& id) {
  return json::Ordered{{"threadId", id}, {"query", "hi"}};
}

// The user's abort and the server's stop, while the answer's text streams.
TEST(Streams, StopsWhileTextStreams) {
  const struct {
    const char* name;
    std::function<void(RunServer&, const std::string& id)> stop;
  } stops[] = {
      {"abort_text",
       [](RunServer& s, const std::string& id) {
         EXPECT_EQ(call(*s.server, "POST", "/v2/sessions/" + id + "/abort").status, 200);
       }},
      {"shutdown", [](RunServer& s, const std::string&) { s.rt->Shutdown(Context()); }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    RunServer s;
    s.tree.llm.push(heldText());
    const std::string id = s.newSession();
    auto c = s.post(ask(id));
    ASSERT_TRUE(c->waitFor("TEXT_MESSAGE_CONTENT"));
    stop.stop(s, id);
    c->readToEnd();
    keep(stop.name, *c);
  }
}

// The shell is running (it made its marker) when the stop comes.
TEST(Streams, AbortAndDeleteWhileAToolRuns) {
  const struct {
    const char* name;
    const char* method;
    const char* route;
  } stops[] = {{"abort_tool", "POST", "/abort"}, {"delete_session", "DELETE", ""}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    RunServer s;
    const std::string id = s.newSession();
    ASSERT_TRUE(s.session(id)->SetAuthorizationMode("full"));
    const std::string marker = s.tree.dir / "started";
    s.callShell("call_1", "touch " + marker + "; sleep 30");
    auto c = s.post(ask(id));
    ASSERT_TRUE(::tessarune::testing::eventually([&] { return fs::exists(marker); }))
        << "the shell never ran";
    EXPECT_EQ(call(*s.server, stop.method, "/v2/sessions/" + id + stop.route).status, 200);
    c->readToEnd();
    keep(stop.name, *c);
  }
}

// The model's time limit is one second; its answer stops after its first words.
TEST(Streams, AProviderThatTimesOut) {
  RunServer s("model: acme/chat", {}, false, "models:\n  - id: chat\n    timeout: 1s\n");
  s.tree.llm.push(heldText());
  auto c = s.runToEnd(ask(s.newSession()));
  keep("timeout", *c);
}

TEST(Streams, ACompletedRun) {
  RunServer s;
  s.answer("all done");
  auto c = s.runToEnd(ask(s.newSession()));
  keep("completed", *c);
}

}  // namespace
}  // namespace tessarune::api::testing
