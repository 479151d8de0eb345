/*
 * Polls a server's health address until it answers as expected, its process is gone, time runs out
 * or the context ends. Each round asks the caller's alive check, sends one probe, looks at the
 * deadline and then sleeps. A probe that is not ready does not end the wait by itself: the reason
 * it may carry matters only for the message at the deadline.
 */
#include "desktop/health/health.h"

#include <curl/curl.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tessarune::desktop::health {

const Error ErrNotOurs("health: the port answers, but it is not our tessarune");

namespace {

// The outcome of one probe: ready, or not ready with an optional reason.
struct Probe {
  bool ready = false;
  std::optional<Error> err;
};

// Only a request that could not be made at all counts as an error; a refused connection, a time-out
// or any other answer is just "not yet".
bool request_not_buildable(const Error& err) {
  const auto* transport = as<httpclient::TransportError>(err);
  return transport != nullptr && transport->code == CURLE_URL_MALFORMAT;
}

Probe probe_once(const Context& ctx, const httpclient::HttpClient& client, const std::string& addr) {
  httpclient::Request req;
  req.ctx = ctx;
  req.url = "http://" + addr + "/v2/health";
  auto resp = client.send(std::move(req));
  if (!resp) {
    if (request_not_buildable(resp.error())) return {.err = resp.error()};
    return {};
  }
  if (resp->status != 200) return {};
  auto body = httpclient::read_all(*resp->body);
  if (!body) return {};
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the probe
  // ends as "not yet".
  const auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  if (doc.contains("configVersion")) return {.ready = true};
  return {.err = ErrNotOurs};
}

}  // namespace

Result<void> Checker::Wait(const Context& ctx, const std::string& addr,
                           const std::function<bool()>& alive) const {
  const auto deadline = Context::Clock::now() + Timeout;
  while (true) {
    // Asked before the probe, so that another program's answer on the port is not taken for ours
    // once our process is known to be gone.
    if (alive && !alive()) return failf("health: the server process exited before it became ready");
    const Probe p = probe_once(ctx, Client, addr);
    if (p.ready) return ok();
    // Looked at after the probe, so one is sent even with a Timeout of 0. The wait can overrun by
    // a sleep and a probe: with Default's values, about 32.2 s instead of 30.
    if (Context::Clock::now() > deadline) {
      const std::string what =
          fmt::format("health: {} did not become ready within {}", addr, text::format_duration(Timeout));
      if (p.err && !is(*p.err, ErrNotOurs)) return fail(wrap(what, *p.err));
      return fail(Error(what));
    }
    if (!ctx.sleep(Interval)) return fail(context_error(ctx));
  }
}

Checker Default() {
  return Checker{
      .Client = {.transport =
                     httpclient::curl_transport(httpclient::Proxy{.mode = httpclient::Proxy::Mode::none}),
                 .timeout = std::chrono::seconds(2)},
      .Interval = std::chrono::milliseconds(200),
      .Timeout = std::chrono::seconds(30),
  };
}

}  // namespace tessarune::desktop::health
