/*
 * Puts a logging layer around an HTTP transport. Wrap settles the layer's options and what it sits
 * on; round_trip then logs the request, hands it to the base transport and passes answers of 400
 * or above to log_rejected. Bodies can be consumed only by reading, so a request body read whole
 * for the dump is handed on as a memory body and a drained answer as a ReplayBody.
 */
#include "obs/httplog/httplog.h"

#include <cstdlib>

#include "base/text.h"
#include "obs/obs.h"

namespace tessarune::httplog {
namespace {

using httpclient::Request;
using httpclient::Response;

// The cap, in bytes, on the excerpt of an error body that goes into a log line.
constexpr size_t kDetailBytes = 400;

// TESSARUNE_LOG_LLM_REQUESTS, read on every request, overrides the configured switch either way.
bool request_body_dump(bool configured) {
  const char* env = std::getenv("TESSARUNE_LOG_LLM_REQUESTS");
  const std::string v = text::to_lower(text::trim_space(env == nullptr ? "" : env));
  if (v.empty()) return configured;
  // Any other non-blank value, such as "0" or "off", turns the dump off even where the
  // configuration has it on.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string content_size(const Request& req, const std::optional<std::string>& kept) {
  // A body that was read gives its real size; otherwise the declared length is used, where a
  // negative one means unknown.
  if (kept) return std::to_string(kept->size());
  return req.content_length < 0 ? "unknown" : std::to_string(req.content_length);
}

nlohmann::json names_value(const std::vector<std::string>& names) {
  return nlohmann::json(names);
}

// The bytes read and, when reading stopped early, the error that stopped it.
struct Drained {
  std::string bytes;
  std::optional<Error> err;
};

Drained drain(httpclient::Body& body) {
  Drained d;
  while (true) {
    auto piece = body.read();
    if (!piece) {
      // The bytes that came before the error stay in d, so that ReplayBody can deliver both.
      d.err = piece.error();
      return d;
    }
    // An empty piece marks the end of a body, which is why ReplayBody returns an empty string only
    // once its bytes are gone.
    if (piece->empty()) return d;
    d.bytes += *piece;
  }
}

// Gives the caller the bytes already read, then the same end the original body had.
class ReplayBody final : public httpclient::Body {
 public:
  explicit ReplayBody(Drained d) : d_(std::move(d)) {}
  Result<std::string> read() override {
    // The first read hands over everything. exchange leaves the member definitely empty, which a
    // plain move does not promise, so the next read reaches the error or the end.
    if (!d_.bytes.empty()) return std::exchange(d_.bytes, std::string());
    if (d_.err) return fail(*d_.err);
    return std::string();
  }

 private:
  Drained d_;
};

}  // namespace

Option WithRequestBodyDump(bool on) {
  return [on](LoggingTransport& t) { t.set_dump_body(on); };
}

httpclient::HttpClient Wrap(std::optional<httpclient::HttpClient> client, std::string provider,
                            std::optional<logging::Logger> log, const std::vector<Option>& opts) {
  httpclient::HttpClient out = client.value_or(httpclient::HttpClient{});
  // Options act on a LoggingTransport, so a scratch one without a base collects them before it is
  // known whether a new layer is needed.
  auto layer = std::make_shared<LoggingTransport>(nullptr, std::move(provider), log.value_or(obs::Discard()));
  for (const auto& o : opts) o(*layer);

  std::shared_ptr<const httpclient::Transport> base = out.transport;
  if (const auto* old = dynamic_cast<const LoggingTransport*>(out.transport.get())) {
    if (old->logger().handler() == layer->logger().handler() && old->provider() == layer->provider() &&
        old->dump_body() == layer->dump_body()) {
      return out;
    }
    // Builds on what the old layer wrapped; keeping the layer itself as base would log each
    // request twice.
    base = old->base();
  }
  if (!base) base = httpclient::default_transport();
  auto fresh = std::make_shared<LoggingTransport>(base, layer->provider(), layer->logger());
  fresh->set_dump_body(layer->dump_body());
  out.transport = std::move(fresh);
  return out;
}

Result<Response> LoggingTransport::round_trip(Request req) const {
  const Context bg;  // these lines carry no run prefix
  const std::string provider = provider_name();
  const bool dump = request_body_dump(dump_body_);
  std::optional<std::string> kept;
  // Without the dump the body is left unread and goes to the base transport as it came.
  if (dump && req.body) {
    auto bytes = httpclient::read_all(*req.body);
    if (bytes) {
      req.content_length = static_cast<int64_t>(bytes->size());
      req.body = httpclient::memory_body(*bytes);
      kept = std::move(*bytes);
    } else {
      log_.log(bg, logging::kWarn, "[llm] request body read failed",
               {{"provider", provider}, {"err", bytes.error()}});
    }
  }
  log_.log(bg, logging::kInfo, "[llm] request",
           {{"provider", provider},
            {"method", req.method},
            {"url", safe_request_url(req.url)},
            {"bytes", content_size(req, kept)}});
  if (dump) {
    if (kept && !kept->empty()) {
      log_.log(bg, logging::kDebug, "[llm] request body: " + redacted_json(*kept), {{"provider", provider}});
      const ToolsOfBody tools = tools_of_body(*kept);
      if (!tools.raw.empty()) {
        log_.log(bg, logging::kDebug, "[llm] request tools (raw): " + tools.raw,
                 {{"provider", provider}, {"names", names_value(tools.names)}});
      }
    } else {
      log_.log(bg, logging::kDebug, "[llm] request body is empty", {{"provider", provider}});
    }
  }

  // What the rejection line needs of the request once it has been handed on.
  Request shadow;
  // The request is moved away in the next statement, so the function that can supply its body
  // again is copied beforehand.
  shadow.get_body = req.get_body;
  auto resp = base_->round_trip(std::move(req));
  // A transport error carries no status and is returned without a rejection line.
  if (resp && resp->status >= 400) log_rejected(*resp, shadow, std::move(kept));
  return resp;
}

void LoggingTransport::log_rejected(Response& resp, const Request& req,
                                    std::optional<std::string> kept) const {
  // With the dump off nothing was kept, so a fresh copy of the body is requested. If there is none
  // or it cannot be read, the line is still written, without tools.
  if (!kept && req.get_body) {
    if (httpclient::BodyPtr copy = req.get_body()) {
      auto bytes = httpclient::read_all(*copy);
      if (bytes) kept = std::move(*bytes);
    }
  }
  // Reads the error body to its end, so the caller gets the answer only after all of it has
  // arrived or failed.
  Drained answer = drain(*resp.body);
  // Taken before answer is moved into the ReplayBody. An answer that broke off leaves the detail
  // blank, though the caller still receives its partial bytes and then the error.
  const std::string detail =
      answer.err ? std::string()
                 : std::string(text::cut_utf8(text::collapse_space(answer.bytes), kDetailBytes));
  resp.body = std::make_unique<ReplayBody>(std::move(answer));

  const std::string body = kept.value_or("");
  const ToolsOfBody tools = tools_of_body(body);
  const std::string msg = tools.raw.empty() ? "[llm] rejected request (no tools bytes available)"
                                            : "[llm] rejected request tools (raw): " + tools.raw;
  log_.log(Context(), logging::kWarn, msg,
           {{"provider", provider_name()},
            {"status", resp.status},
            {"detail", detail},
            {"names", names_value(tools.names)},
            {"shapes", message_shapes(body)}});
}

}  // namespace tessarune::httplog
