// A global callback handler for tests: records, as short lines, the runs of one component kind.
//
//   auto& seen = CallbackRecorder::of("Retriever");   // registered once per component and process
//   ... run the component ...
//   EXPECT_EQ(seen.take(), (std::vector<std::string>{"start FileRetriever/File query", "end
//   FileRetriever"}));
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/callbacks.h"

namespace tessarune::testing {

class CallbackRecorder final : public framework::CallbackHandler {
 public:
  explicit CallbackRecorder(std::string component) : component_(std::move(component)) {}
  // The recorder of component, registered with the global handlers on first use.
  static CallbackRecorder& of(const std::string& component);

  // "start <name>/<type> <input text>", "end <name>", "error <name> <message>"; cleared.
  std::vector<std::string> take();

  bool needed(const Context&, const framework::RunInfo* info, framework::Timing) const override;
  Context on_start(const Context& ctx, const framework::RunInfo* info,
                   const framework::CallbackInput& in) override;
  Context on_end(const Context& ctx, const framework::RunInfo* info,
                 const framework::CallbackOutput&) override;
  Context on_error(const Context& ctx, const framework::RunInfo* info, const Error& err) override;
  Context on_end_with_stream_output(const Context& ctx, const framework::RunInfo*,
                                    framework::StreamCopy) override {
    return ctx;
  }

 private:
  void add(std::string line);
  std::string component_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace tessarune::testing
