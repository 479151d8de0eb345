// GET /v2/health, the launcher's readiness answer, and the process start time it reports.
#include "api/server.h"

namespace tessarune::api {

namespace {

// Taken once, when the program starts; uptime follows the wall clock from it.
const Time kProcessStart = Time::now().utc();

}  // namespace

void Server::v2Health(httpserver::Context& c) {
  const int64_t uptime = Time::now().since(kProcessStart).count() / 1'000'000'000;
  json::Ordered out{{"status", "ok"}, {"startedAt", timeText(kProcessStart)}, {"uptimeSecs", uptime}};
  if (cfgFn_) {
    if (const spec::ConfigPtr cfg = cfgFn_()) {
      out["configVersion"] = cfg->Version;
      out["deferred"] = cfg->Deferred();
    }
  }
  c.json(200, out);
}

}  // namespace tessarune::api
