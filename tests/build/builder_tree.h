// A configuration tree on disk under a private root with a configuration service over it, a live
// configuration holder with the contract start-up's has (publish under the write lock, the warm
// hook after it), and a builder over both whose models talk to the fake OpenAI endpoint.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "build/builder.h"
#include "framework/run.h"
#include "spec/service.h"
#include "support/fake_openai.h"
#include "support/log_records.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::build::testing {

class liveConfig final : public ConfigManager {
 public:
  spec::ConfigPtr Current() const override {
    std::shared_lock lock(mu_);
    return cfg_;
  }
  void Publish(spec::ConfigPtr cfg) override {
    std::function<void(const spec::ConfigPtr&)> warm;
    {
      std::unique_lock lock(mu_);
      cfg_ = cfg;
      warm = warm_;
      ++published_;
    }
    if (warm) warm(cfg);
  }
  void setWarm(std::function<void(const spec::ConfigPtr&)> warm) {
    std::unique_lock lock(mu_);
    warm_ = std::move(warm);
  }
  int published() const {
    std::shared_lock lock(mu_);
    return published_;
  }

 private:
  mutable std::shared_mutex mu_;
  spec::ConfigPtr cfg_;
  std::function<void(const spec::ConfigPtr&)> warm_;
  int published_ = 0;
};

// An agent file with this front matter and body.
inline std::string agentFile(std::string_view front, std::string_view body = "Instruction.") {
  return "---\n" + std::string(front) + "\n---\n" + std::string(body) + "\n";
}

class BuilderTree {
 public:
  // A provider "acme" at the fake endpoint: chat (context window 128000), mini, and an embedding
  // model embed; main on acme/chat.
  BuilderTree() {
    env.unset("AGENTKIT_SKILLS_DIR").unset("LLM_ACME_API_KEY");
    put("llm/acme.yaml", "type: openai_compat\nbase_url: " + llm.base_url() +
                             "\nmodels:\n"
                             "  - id: chat\n    context_window: 128000\n"
                             "  - id: mini\n"
                             "  - id: embed\n    kind: embedding\n    dimensions: 8\n");
    put("agents/main.md", agentFile("model: acme/chat", "You are main."));
  }
  ~BuilderTree() {
    if (builder) builder->Close();
  }

  std::string root() const { return dir / "root"; }
  std::string project() const { return dir / "project"; }
  std::string data() const { return dir / "data"; }
  std::string at(std::string_view rel) const { return path::join(root(), rel); }
  BuilderTree& put(std::string_view rel, std::string_view content) {
    dir.write(path::join("root", rel), content);
    return *this;
  }

  // make, then the first generation published to the holder.
  void start(std::vector<BuilderOption> extra = {}) {
    make(std::move(extra));
    publish();
  }
  // The service over the root, with the project and data directories made.
  std::shared_ptr<spec::Service> service() {
    dir.write("project/.keep", "");
    dir.write("data/.keep", "");
    auto s = spec::NewServiceAt(root(), project());
    EXPECT_TRUE(s) << s.error().message();
    svc = s ? *s : nullptr;
    return svc;
  }
  // The service and the builder, with warming hooked to the holder as start-up does.
  void make(std::vector<BuilderOption> extra = {}) {
    ASSERT_NE(service(), nullptr);
    std::vector<BuilderOption> options{WithPaths(project(), data()), WithConfigService(svc),
                                       WithLogger(logging::Logger(logs))};
    for (auto& o : extra) options.push_back(std::move(o));
    builder = NewBuilder(holder, std::move(options));
    holder->setWarm([b = std::weak_ptr<Builder>(builder)](const spec::ConfigPtr& cfg) {
      if (auto live = b.lock()) live->Warm(cfg);
    });
  }
  // Loads the tree as it is on disk and publishes it, as the configuration watcher would.
  void publish() {
    auto cfg = svc->Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    holder->Publish(*cfg);
  }
  // A guarded write through the service: the file is marked for the builder's reload.
  void write(std::string_view rel, std::string_view content) {
    auto w = svc->Write(rel, content, "");
    ASSERT_TRUE(w) << w.error().message();
  }

  Result<run::BuiltAgent> build(std::string_view id = "", std::string_view pin = "",
                                const Context& ctx = Context()) {
    return builder->Build(ctx, "session", id, contract::TurnKind::query, pin);
  }
  // The agent of id, built or failing the test.
  run::BuiltAgent must(std::string_view id = "", std::string_view pin = "") {
    auto b = build(id, pin);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : run::BuiltAgent{};
  }

  ::tessarune::testing::TempDir dir;
  ::tessarune::testing::ScopedEnv env;
  ::tessarune::testing::FakeOpenAI llm;
  std::shared_ptr<::tessarune::testing::LogRecords> logs =
      std::make_shared<::tessarune::testing::LogRecords>();
  std::shared_ptr<spec::Service> svc;
  std::shared_ptr<liveConfig> holder = std::make_shared<liveConfig>();
  std::shared_ptr<Builder> builder;
};

// Every event of a run read to its end, then its outcome.
inline framework::RunOutcome finish(framework::RunHandle& run) {
  while (auto ev = run.events().next()) {
    if (ev->output && ev->output->stream) {
      while (true) {
        auto chunk = ev->output->stream->recv();
        if (!chunk || !*chunk) break;
      }
    }
  }
  return run.wait();
}

// One turn of agent on ctx with text as the user message, not streamed, read to its end.
inline framework::RunOutcome runTurn(const std::shared_ptr<const framework::Agent>& agent, std::string text,
                                     const Context& ctx = Context()) {
  framework::AgentInput in;
  in.messages.push_back(
      std::make_shared<framework::Message>(framework::Message{.role = "user", .content = std::move(text)}));
  in.streaming = false;
  auto run = framework::start_run(ctx, agent, std::move(in));
  return finish(run);
}

// The latest tool result the fake endpoint was sent, "" for none.
inline std::string lastToolResult(const BuilderTree& tree) {
  const nlohmann::json body = tree.llm.requests().back().json();
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if ((*it)["role"] == "tool") return (*it)["content"];
  }
  return "";
}

// A reply of the fake endpoint that calls one tool.
inline ::tessarune::testing::FakeReply callReply(const std::string& id, const std::string& name,
                                                 const nlohmann::json& args) {
  return ::tessarune::testing::chat_message_reply(
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls", nlohmann::json::array({{{"id", id},
                                              {"type", "function"},
                                              {"function", {{"name", name}, {"arguments", args.dump()}}}}})}},
      "tool_calls");
}

}  // namespace tessarune::build::testing
