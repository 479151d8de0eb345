// The runner: runs or resumes an agent (run.h) and keeps its checkpoint.
//
// With a store, a run that stops on interrupts writes its checkpoint (under the caller's context
// detached, so a stop cannot cut the write short) before it emits the interrupt event: when the
// consumer sees an interrupt, its checkpoint exists. A failed write fails the run ("store
// checkpoint: ...") without that event. A resumed run that did not stop on interrupts again deletes
// the checkpoint it came from; a failure to delete is logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "framework/checkpoint.h"
#include "framework/run.h"

namespace tessarune::framework {

struct RunnerConfig {
  std::shared_ptr<const Agent> agent;
  bool streaming = true;
  std::shared_ptr<CheckpointStore> store;  // null: no checkpoint is kept
  std::string checkpoint_key;
  // The items the checkpoint keeps beside the run (the turn loop's), asked when it is written; its
  // run is ignored. Empty: no items.
  std::function<Result<Checkpoint>()> checkpoint_items;
  logging::Logger log;
};

class Runner {
 public:
  explicit Runner(RunnerConfig cfg) : cfg_(std::make_shared<const RunnerConfig>(std::move(cfg))) {}

  RunHandle run(const Context& ctx, std::vector<MessagePtr> input) const;
  // run_state: an interrupted run's state (a checkpoint's run, or RunOutcome::run_state). A state the
  // agent cannot take fails before anything runs.
  Result<RunHandle> resume(const Context& ctx, const json::Ordered& run_state, ResumeTargets targets) const;

 private:
  // Shared with the runs it starts, which may outlive the runner.
  std::shared_ptr<const RunnerConfig> cfg_;
};

}  // namespace tessarune::framework
