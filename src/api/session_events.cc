// GET /v2/sessions/:id/events: the session's announcements (a run started, an approval is pending,
// an approval was resolved) for as long as the client stays.
#include <thread>

#include "api/keepalive.h"
#include "api/server.h"
#include "transport/render.h"

namespace tessarune::api {
namespace {

constexpr Duration kSessionKeepalive = std::chrono::seconds(5);
constexpr Duration kWatchEvery = std::chrono::milliseconds(250);

}  // namespace

void Server::v2SessionEvents(httpserver::Context& c) {
  auto got = session(c.ctx(), c);
  if (!got) return v2FailErr(c, got.error());
  const std::string id = (*got)->ID();
  const auto stream = newStream_(c);
  const keepalive ka(*stream, kSessionKeepalive);
  const auto sub = rt_->Announce(id);
  stream->Ping();
  // Nothing is published on an idle session, so a client that left is only noticed here; closing
  // the subscription ends the rendering below.
  Signal watcherStop;
  std::thread watcher([&stream = *stream, &ctx = c.ctx(), sub, watcherStop] {
    while (!watcherStop.wait_for(kWatchEvery)) {
      if (stream.Broken() || ctx.done()) return sub->Close();
    }
  });
  (void)transport::RenderSession(*stream, id, sub->Events());
  stream->Flush();
  watcherStop.close();
  watcher.join();
  rt_->ReleaseAnnounce(id);
  sub->Close();
}

}  // namespace tessarune::api
