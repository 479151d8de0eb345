// The agent builder of the runtime's tests: one chat-model agent "main" over the scripted model, with
// the real approval gate in front of its two tools. "deploy" asks before it runs (the built-in
// policy does not allow it) and appends each run to a file, so a run in a killed process still
// counts; "grep" runs freely and can be held at a gate.
#pragma once

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "build/gate.h"
#include "build/policy.h"
#include "framework/agent.h"
#include "helpers/helpers.h"
#include "run/run.h"
#include "support/fake_model.h"

namespace tessarune::run::testing {

using tessarune::testing::fake_call;
using tessarune::testing::FakeChatModel;
using tessarune::testing::FakeTool;
using tessarune::testing::FakeTurn;

// Holds whoever passes until it is opened; counts who arrived.
class ToolGate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Until opened; with honour_ctx also until ctx ends. False when ctx ended first.
  bool pass(const Context& ctx, bool honour_ctx) {
    DoneRegistration reg;
    if (honour_ctx) reg = ctx.on_done([this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || (honour_ctx && ctx.done()); });
    return open_;
  }
  // Until n callers arrived in total.
  void await_arrivals(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

class TestAgents final : public AgentBuilder {
 public:
  // runs_file: where deploy records its runs, one line each.
  TestAgents(std::vector<FakeTurn> script, std::string runs_file)
      : model(std::make_shared<FakeChatModel>(std::move(script))), runs_file_(std::move(runs_file)) {
    auto deploy =
        FakeTool::invokable("deploy", [this](const Context&, const std::string& args) -> Result<std::string> {
          std::lock_guard lock(mu_);
          std::ofstream(runs_file_, std::ios::app) << "deploy " << args << "\n";
          return std::string("deployed");
        });
    auto grep =
        FakeTool::invokable("grep", [this](const Context& ctx, const std::string&) -> Result<std::string> {
          if (!grep_gate.pass(ctx, grep_honours_cancel)) return fail(context_error(ctx));
          return std::string("found");
        });
    auto mcp = FakeTool::invokable(
        "mcp__files__read", [](const Context&, const std::string&) -> Result<std::string> { return "read"; });
    auto built = framework::new_chat_model_agent(
        Context(),
        {.name = "main",
         .model = model,
         .tools = {deploy, grep, mcp},
         .middlewares = {std::make_shared<build::approvalMiddleware>(
                             std::make_shared<const build::Policy>(build::policyOf(nullptr)), build::scope{}),
                         helpers::NewSafeToolMiddleware()}});
    agent = built ? *built : nullptr;
  }

  Result<BuiltAgent> Build(const Context& ctx, std::string_view, std::string_view, contract::TurnKind,
                           std::string_view pinned) override {
    {
      std::lock_guard lock(mu_);
      pins_.emplace_back(pinned);
    }
    if (build_hook) TRY(build_hook(ctx));
    return BuiltAgent{.Agent = agent, .TreeFingerprint = fingerprint};
  }
  std::map<std::string, contract::AgentContext> Contexts() override { return {}; }
  Result<void> AwaitTools(const Context& ctx, const std::vector<std::string>& tool_names) override {
    {
      std::lock_guard lock(mu_);
      awaited_.push_back(tool_names);
    }
    return await_hook ? await_hook(ctx, tool_names) : ok();
  }

  // The arguments of every deploy run so far, from the file.
  std::vector<std::string> deploys() const {
    std::vector<std::string> out;
    auto text = fs::read_file(runs_file_);
    if (!text) return out;
    for (std::string& line : text::split(*text, "\n")) {
      if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> pins() const {
    std::lock_guard lock(mu_);
    return pins_;
  }
  // The tool names of every AwaitTools call so far.
  std::vector<std::vector<std::string>> awaited() const {
    std::lock_guard lock(mu_);
    return awaited_;
  }

  std::shared_ptr<FakeChatModel> model;
  std::shared_ptr<const framework::Agent> agent;
  std::string fingerprint = "tree-1";
  // Runs before each build; its error fails the build.
  std::function<Result<void>(const Context&)> build_hook;
  // Answers AwaitTools; ok when unset.
  std::function<Result<void>(const Context&, const std::vector<std::string>&)> await_hook;
  ToolGate grep_gate;
  bool grep_honours_cancel = true;

 private:
  mutable std::mutex mu_;
  std::string runs_file_;
  std::vector<std::string> pins_;
  std::vector<std::vector<std::string>> awaited_;
};

// A reply that calls deploy with these arguments.
inline FakeTurn deployCall(std::string args = R"({"target":"prod"})", std::string id = "call_deploy") {
  return FakeTurn::calls({fake_call(std::move(id), "deploy", std::move(args))});
}

}  // namespace tessarune::run::testing
