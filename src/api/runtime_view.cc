// GET /v2/runtime: the sessions the run runtime holds in memory, a census of the stored sessions
// and the agent pool's counters.
#include "api/server.h"
#include "base/json_record.h"

namespace tessarune::api {

namespace {

json::Ordered statusView(const run::SessionStatus& st) {
  json::Ordered v{{"threadId", st.SessionID}, {"state", run::String(st.Phase)}};
  json::put_nonempty(v, "runId", st.RunID);
  if (!st.StartedAt.is_zero()) v["startedAt"] = timeText(st.StartedAt);
  return v;
}

}  // namespace

void Server::v2Runtime(httpserver::Context& c) {
  json::Ordered sessions = json::Ordered::array();
  if (rt_) {
    for (const run::SessionStatus& st : rt_->Status()) sessions.push_back(statusView(st));
  }
  json::Ordered out{{"sessions", std::move(sessions)}};
  // Only counts: a run left starting or running may be live in this very process.
  if (auto report = sm_->Census(c.ctx()); report) {
    out["consistency"] = json::Ordered{{"clean", report->Clean},
                                       {"pendingOk", report->PendingOK},
                                       {"orphan", report->Orphan},
                                       {"ownerless", report->Ownerless},
                                       {"skippedBadJson", report->SkippedBadJSON}};
  }
  if (poolFn_) out["pool"] = poolFn_();
  c.json(200, out);
}

}  // namespace tessarune::api
