// The renderer: run events (contract::RunEvent) into AG-UI events on a writer, one JSON object a
// line, so an SSEStream sends each as one event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "contract/contract.h"
#include "transport/sse.h"

namespace tessarune::transport {

// The first error of a run stream that rendered a RUN_ERROR.
extern const Error ErrRunFailed;  // "the run failed"

// One run rendered an event at a time, for a caller that holds no thread while it waits for the
// next: RenderStream's rendering, fed by the caller, then finished.
class StreamRenderer {
 public:
  // Emits RUN_STARTED; an empty run id is replaced by a new UUID.
  StreamRenderer(Writer& w, std::string_view thread_id, std::string run_id);
  ~StreamRenderer();
  void Feed(const contract::RunEvent& ev);
  // The end of the run, as RenderStream has it; the first error.
  Result<void> Finish(const std::function<bool()>& truncated = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A session's announcements rendered an event at a time: RenderSession's rendering.
class SessionRenderer {
 public:
  SessionRenderer(Writer& w, std::string_view thread_id);
  ~SessionRenderer();
  void Feed(const contract::RunEvent& ev);
  // The first error.
  Result<void> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Renders one run until the queue is closed. RUN_STARTED comes first (an empty run id is replaced
// by a new UUID); a RUN_ERROR is the run's last event: whatever the queue holds after it is read
// and dropped. At the end, when no RUN_ERROR came: nothing when truncated reports that the
// subscription behind the queue was dropped for falling behind; else RUN_FINISHED with outcome
// "interrupt" and every interrupt collected; else RUN_FINISHED with outcome "success" unless an
// event failed to render. After a failed write every later event is skipped. Returns the first
// error: ErrRunFailed after a RUN_ERROR, or the failure to render an event.
Result<void> RenderStream(Writer& w, std::string_view thread_id, std::string run_id,
                          Channel<contract::RunEvent> queue, std::function<bool()> truncated = nullptr);

// Renders a session's announcements until the queue is closed: each pending interrupt of an
// approval-pending event as one "approval_pending", approval-resolved and run-started as on a run
// stream; every other kind is ignored, and the run frame is never sent.
Result<void> RenderSession(Writer& w, std::string_view thread_id, Channel<contract::RunEvent> queue);

}  // namespace tessarune::transport
