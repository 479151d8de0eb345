// The API over the real run runtime for one test: a configuration tree whose provider is the fake
// OpenAI endpoint, the real agent builder, the file session store, the lease arbiter, and an
// ApiServer on 127.0.0.1 with them; and a client that reads event streams as they arrive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_server.h"
#include "approval/approval.h"
#include "base/json.h"
#include "base/text.h"
#include "build/builder_tree.h"
#include "config_tree.h"
#include "run/runtime.h"
#include "storage/filestore/filestore.h"
#include "storage/memarbit/memarbit.h"
#include "support/eventually.h"
#include "support/fake_openai.h"
#include "support/raw_http.h"

namespace tessarune::api::testing {

namespace fake = ::tessarune::testing;

// One server-sent-event response read from a raw connection as it arrives.
class EventClient {
 public:
  // Sends the request at once; receive_buffer > 0 shrinks the socket's receive buffer.
  EventClient(int port, std::string_view method, std::string_view target, std::string_view body = "",
              int receive_buffer = 0)
      : conn_(port, receive_buffer) {
    const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    EXPECT_TRUE(
        conn_.send(fake::raw_request(method, target, "127.0.0.1", headers + "Connection: close\r\n", body)));
  }

  // The payloads received so far, one per event; "" is the keep-alive event.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    const std::string body = fake::dechunk(fake::parse_raw_answer(conn_.received()).body);
    for (const std::string& block : text::split(body, "\n\n")) {
      if (block.rfind("data:", 0) == 0) out.push_back(block.substr(5));
    }
    return out;
  }
  // The events received so far, keep-alive events left out.
  std::vector<json::Ordered> events() const {
    std::vector<json::Ordered> out;
    for (const std::string& p : payloads()) {
      if (!p.empty()) out.push_back(json::parse_ordered(p).value_or(json::Ordered()));
    }
    return out;
  }
  // The message ids of the stream's text messages, in order.
  std::vector<std::string> textMessageIDs() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.value("type", "") == "TEXT_MESSAGE_START") out.push_back(e.value("messageId", ""));
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.value("type", "") == "CUSTOM" ? e.value("name", "") : e.value("type", ""));
    return out;
  }
  // Reads until an event of this type (or CUSTOM name) has arrived; false when none came in time.
  bool waitFor(std::string_view type) {
    conn_.read_until([&](const std::string&) {
      for (const auto& t : types()) {
        if (t == type) return true;
      }
      return false;
    });
    for (const auto& t : types()) {
      if (t == type) return true;
    }
    return false;
  }
  // Reads until n events, keep-alive events included, have arrived; false when they did not.
  bool waitForPayloads(size_t n) {
    conn_.read_until([&](const std::string&) { return payloads().size() >= n; });
    return payloads().size() >= n;
  }
  // Reads until n events, keep-alive events left out, have arrived; false when they did not.
  bool waitForEvents(size_t n) {
    conn_.read_until([&](const std::string&) { return events().size() >= n; });
    return events().size() >= n;
  }
  // Reads until the server ends the response.
  void readToEnd() { conn_.read_to_end(std::chrono::seconds(120)); }
  int status() const { return fake::parse_raw_answer(conn_.received()).status; }
  json::Ordered errorBody() const {
    return json::parse_ordered(fake::parse_raw_answer(conn_.received()).body).value_or(json::Ordered());
  }
  bool ended() const { return conn_.peer_closed(); }
  void close() { conn_.close(); }
  fake::RawConnection& connection() { return conn_; }

 private:
  fake::RawConnection conn_;
};

// The event without what each rendering makes anew (its timestamp, a tool result's message id),
// for comparing two clients' streams.
inline json::Ordered untimed(json::Ordered e) {
  e.erase("timestamp");
  if (e.value("type", "") == "TOOL_CALL_RESULT") e.erase("messageId");
  return e;
}

// The tree's builder; a held one never builds: each build waits until its turn ends.
class HeldBuilder final : public run::AgentBuilder {
 public:
  HeldBuilder(std::shared_ptr<run::AgentBuilder> inner, bool held) : inner_(std::move(inner)), held_(held) {}
  Result<run::BuiltAgent> Build(const Context& ctx, std::string_view session_id, std::string_view agent_id,
                                contract::TurnKind kind, std::string_view pinned) override {
    if (held_) {
      ctx.wait();
      return fail(context_error(ctx));
    }
    return inner_->Build(ctx, session_id, agent_id, kind, pinned);
  }
  std::map<std::string, contract::AgentContext> Contexts() override { return inner_->Contexts(); }
  Result<void> AwaitTools(const Context& ctx, const std::vector<std::string>& tool_names) override {
    return inner_->AwaitTools(ctx, tool_names);
  }

 private:
  const std::shared_ptr<run::AgentBuilder> inner_;
  const bool held_;
};

class RunServer {
 public:
  // agent_front: the front matter of agents/main.md; held_builds: no turn ever gets its agent;
  // provider: the text of llm/acme.yaml when not empty (its base_url the fake endpoint's);
  // sessions: the sessions root, "" for one in the tree's folder.
  explicit RunServer(std::string_view agent_front = "model: acme/chat\ntools: [execute]",
                     std::function<void(Server&)> setup = {}, bool held_builds = false,
                     std::string_view provider = "", std::string sessions = "") {
    EXPECT_TRUE(approval::RegisterTypedValues());
    tree.put("agents/main.md", build::testing::agentFile(agent_front, "You are main."));
    if (!provider.empty()) {
      tree.put("llm/acme.yaml",
               "type: openai_compat\nbase_url: " + tree.llm.base_url() + "\n" + std::string(provider));
    }
    tree.start();
    files = filestore::NewFileManager(sessions.empty() ? tree.dir / "sessions" : sessions).value();
    rt = run::New(run::Config{.AgentBuilder = std::make_shared<HeldBuilder>(tree.builder, held_builds),
                              .SessionManager = files,
                              .Input = run::InputConfig{.ProjectRoot = tree.project()},
                              .LeaseArbiter = memarbit::New()});
    server = std::make_unique<ApiServer>(
        [&](Server& api, httpserver::Server&) {
          api.SetConfigSource([holder = tree.holder] { return holder->Current(); });
          if (setup) setup(api);
        },
        files, rt);
  }
  ~RunServer() {
    rt->Shutdown(Context());
    server.reset();
  }

  // A new session with no agent stored: the run stores the default agent.
  std::string newSession() { return files->Create(Context(), "").value()->ID(); }
  std::shared_ptr<storage::Session> session(const std::string& id) {
    return files->Get(Context(), id).value();
  }
  std::vector<storage::Run> runs(const std::string& id) {
    return session(id)->RunLedger()->List(Context()).value();
  }

  // The ids GET /v2/sessions/:id/messages gives the session's assistant messages, in order.
  std::vector<std::string> assistantViewIDs(const std::string& id) {
    const JsonAnswer a = call(*server, "GET", "/v2/sessions/" + id + "/messages");
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> out;
    for (const auto& m : a.body.value("messages", json::Ordered::array())) {
      if (m.value("role", "") == "assistant") out.push_back(m.value("id", ""));
    }
    return out;
  }

  // The model's answers.
  void answer(const std::string& text) {
    tree.llm.push(fake::stream_reply({fake::content_chunk(text), fake::finish_chunk("stop")}));
  }
  void callShell(const std::string& call_id, const std::string& command) {
    const std::string args = nlohmann::json{{"command", command}}.dump();
    tree.llm.push(fake::stream_reply(
        {fake::tool_call_chunk(0, call_id, "execute", args), fake::finish_chunk("tool_calls")}));
  }

  std::unique_ptr<EventClient> post(const json::Ordered& body, int receive_buffer = 0) {
    return std::make_unique<EventClient>(server->port(), "POST", "/v2/run", json::encode(body),
                                         receive_buffer);
  }
  // A run request answered whole: the stream's events, or the error body.
  std::unique_ptr<EventClient> runToEnd(const json::Ordered& body) {
    auto c = post(body);
    c->readToEnd();
    return c;
  }
  std::unique_ptr<EventClient> sessionEvents(const std::string& id) {
    return std::make_unique<EventClient>(server->port(), "GET", "/v2/sessions/" + id + "/events");
  }

  build::testing::BuilderTree tree;
  std::shared_ptr<filestore::FileManager> files;
  std::shared_ptr<run::Runtime> rt;
  std::unique_ptr<ApiServer> server;
};

}  // namespace tessarune::api::testing
