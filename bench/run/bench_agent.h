// The agent of the run benchmarks: one chat-model agent whose model answers every call at once, on
// the caller's thread, with a fixed text; and what the benchmarks read of the process.
#pragma once

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

#include "framework/agent.h"
#include "run/run.h"

namespace tessarune::run::bench {

namespace fw = framework;

class InstantModel final : public fw::ChatModel {
 public:
  explicit InstantModel(std::string answer) : answer_(std::move(answer)) {}
  Result<fw::MessagePtr> generate(const Context&, std::span<const fw::MessagePtr>,
                                  const fw::CallOptions&) override {
    return reply();
  }
  Result<StreamReader<fw::MessagePtr>> stream(const Context&, std::span<const fw::MessagePtr>,
                                              const fw::CallOptions&) override {
    // The whole answer comes as one chunk, so a reader meets the end of the stream right after its
    // first text.
    return StreamReader<fw::MessagePtr>::from({reply()});
  }
  // Drops the tool list: the new model gives the same text and never asks for a tool call.
  Result<std::shared_ptr<fw::ChatModel>> with_tools(std::vector<fw::ToolInfo>) const override {
    return std::make_shared<InstantModel>(answer_);
  }

 private:
  fw::MessagePtr reply() const {
    return std::make_shared<fw::Message>(fw::Message{.role = "assistant", .content = answer_});
  }
  std::string answer_;
};

// The agent is made once, in the constructor, and each Build hands out the same shared pointer, so
// turns that run at once share one agent. The model allows this because no call changes answer_
// and each reply is a new message.
class OneAgent final : public AgentBuilder {
 public:
  explicit OneAgent(std::string answer = "ok") {
    agent_ = fw::new_chat_model_agent(
                 Context(), {.name = "main", .model = std::make_shared<InstantModel>(std::move(answer))})
                 .value();
  }
  Result<BuiltAgent> Build(const Context&, std::string_view, std::string_view, contract::TurnKind,
                           std::string_view) override {
    return BuiltAgent{.Agent = agent_, .TreeFingerprint = "bench"};
  }
  std::map<std::string, contract::AgentContext> Contexts() override { return {}; }
  Result<void> AwaitTools(const Context&, const std::vector<std::string>&) override { return ok(); }

 private:
  std::shared_ptr<const fw::Agent> agent_;
};

// Linux keeps one numbered entry per thread here; the dot test leaves out "." and "..". The result
// is 0 if the directory can't be opened.
inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

inline double rssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   20480 kB", substr(6) cuts the label, stod skips the blanks and stops at the
    // unit, and 20480 / 1024 gives 20.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace tessarune::run::bench
