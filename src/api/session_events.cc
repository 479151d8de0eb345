// GET /v2/sessions/:id/events: the session's announcements (a run started, an approval is pending,
// an approval was resolved) for as long as the client stays.
#include "api/server.h"
#include "transport/drive.h"
#include "transport/render.h"

namespace tessarune::api {
namespace {

constexpr Duration kSessionKeepalive = std::chrono::seconds(5);

}  // namespace

void Server::v2SessionEvents(httpserver::Context& c) {
  auto got = session(c.ctx(), c);
  if (!got) return v2FailErr(c, got.error());
  const std::string id = (*got)->ID();
  const auto stream = newStream_(c);
  stream->StartKeepalive(kSessionKeepalive);
  const auto sub = rt_->Announce(id);
  stream->Ping();
  auto renderer = std::make_shared<transport::SessionRenderer>(*stream, id);
  // Nothing is published on an idle session, so a client that left is only noticed by the stream:
  // its close closes the subscription's queue, which ends the drive.
  transport::Drive(
      stream, sub->Events(), [renderer](const contract::RunEvent& ev) { renderer->Feed(ev); },
      [this, stream, sub, id, renderer] {
        (void)renderer->Finish();
        stream->Flush();
        rt_->ReleaseAnnounce(id);
        sub->Close();
      });
}

}  // namespace tessarune::api
