// Compaction: the framework's summarisation middleware, built for one agent's model. Automatically,
// as the last middleware of every node whose threshold comes to a positive number of tokens
// (Builder::compactionMiddleware); on request, as the Summarizer the run runtime's compaction calls
// (Builder::SummarizerFor), which summarises whatever it is given.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/message.h"
#include "framework/summarize.h"
#include "run/compact.h"

namespace tessarune::build {

// The finalize step of every summarisation middleware: the framework's default.
Result<std::vector<framework::MessagePtr>> finalize(const Context& ctx,
                                                    std::span<const framework::MessagePtr> summarized,
                                                    framework::MessagePtr summary);

class Summarizer final : public run::Summarizer {
 public:
  explicit Summarizer(std::shared_ptr<framework::SummarizationMiddleware> mw) : mw_(std::move(mw)) {}

  // The last non-system message of what the middleware's summarize step makes of messages; fails
  // with "no summarizer" without a middleware, the step's error unchanged, or "the summarizer
  // produced no summary".
  Result<framework::MessagePtr> Summarize(const Context& ctx,
                                          std::vector<framework::MessagePtr> messages) override;

 private:
  std::shared_ptr<framework::SummarizationMiddleware> mw_;
};

}  // namespace tessarune::build
