// The readiness wait: polls the server's GET /v2/health until it answers as this system's server
// does, with a 200 JSON object that holds "configVersion".
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpclient/http.h"

namespace tessarune::desktop::health {

// "health: the port answers, but it is not our tessarune": a 200 JSON object without
// "configVersion" came back. It does not end a wait, which polls on to its deadline.
extern const Error ErrNotOurs;

struct Checker {
  httpclient::HttpClient Client;  // sends every probe
  Duration Interval{0};           // between probes; the first probe goes out at once
  Duration Timeout{0};            // of the whole wait

  // Polls http://<addr>/v2/health until the server is ready (success) or the wait fails:
  // - alive, when given, returning false: "health: the server process exited before it became
  //   ready";
  // - the deadline passed: "health: <addr> did not become ready within <Timeout>", with
  //   ": <cause>" when the last probe could not even be sent (an address that makes no URL);
  // - ctx ended: ctx's error.
  Result<void> Wait(const Context& ctx, const std::string& addr,
                    const std::function<bool()>& alive = {}) const;
};

// A client that gives up on a request after 2 s and talks to the loopback directly (no proxy),
// polling every 200 ms for 30 s in all.
Checker Default();

}  // namespace tessarune::desktop::health
