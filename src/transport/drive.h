// Renders a queue of run events onto an event stream without holding a thread while it waits.
#pragma once

#include <functional>
#include <memory>

#include "base/sync.h"
#include "contract/contract.h"
#include "transport/sse.h"

namespace tessarune::transport {

// Feeds each event of queue as it arrives, on one of the server's handler threads, one at a time
// and only while the stream has room (so a slow client leaves the events in the queue, which
// stays bounded); once the queue is closed and drained, runs end and lets the stream go. The
// stream closing (the client left, the server stops) closes the queue, so the drive ends then.
// feed and end run inside the server's callbacks: their writes never wait.
void Drive(std::shared_ptr<SSEStream> stream, Channel<contract::RunEvent> queue,
           std::function<void(const contract::RunEvent&)> feed, std::function<void()> end);

}  // namespace tessarune::transport
