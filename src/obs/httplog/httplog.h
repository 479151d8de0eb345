// The request log under the HTTP client of every model and embedding client.
//
// Each request is logged with its provider, method, a URL with secrets hidden and its size; on demand
// the request body is dumped with secret values replaced; every answer of 400 or above is logged with
// the error body, the names of the tools sent and the shape of the message list. The layer never
// changes an answer or an error: a rejected answer's body is read and put back for the caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "httpclient/http.h"

namespace tessarune::httplog {

class LoggingTransport final : public httpclient::Transport {
 public:
  LoggingTransport(std::shared_ptr<const httpclient::Transport> base, std::string provider,
                   logging::Logger log)
      : base_(std::move(base)), provider_(std::move(provider)), log_(std::move(log)) {}

  Result<httpclient::Response> round_trip(httpclient::Request req) const override;

  const std::shared_ptr<const httpclient::Transport>& base() const { return base_; }
  const std::string& provider() const { return provider_; }
  const logging::Logger& logger() const { return log_; }
  bool dump_body() const { return dump_body_; }
  void set_dump_body(bool on) { dump_body_ = on; }

 private:
  std::string provider_name() const { return provider_.empty() ? "unknown" : provider_; }
  void log_rejected(httpclient::Response& resp, const httpclient::Request& req,
                    std::optional<std::string> kept) const;

  std::shared_ptr<const httpclient::Transport> base_;
  std::string provider_;
  logging::Logger log_;
  bool dump_body_ = false;
};

using Option = std::function<void(LoggingTransport&)>;

Option WithRequestBodyDump(bool on);

// A copy of client (a default one when none) whose transport is a logging layer over the client's
// transport. An existing logging layer is replaced, never stacked; one with the same logger, provider
// and dump switch is kept and the client returned as it is.
httpclient::HttpClient Wrap(std::optional<httpclient::HttpClient> client, std::string provider,
                            std::optional<logging::Logger> log, const std::vector<Option>& opts = {});

// The pieces of the log lines.
bool sensitive_key(std::string_view key);
std::string safe_request_url(std::string_view url);
std::string redacted_json(std::string_view body);
struct ToolsOfBody {
  std::string raw;                 // the exact text of the "tools" value
  std::vector<std::string> names;  // function.name of each tool
};
ToolsOfBody tools_of_body(std::string_view body);
std::string message_shapes(std::string_view body);

}  // namespace tessarune::httplog
