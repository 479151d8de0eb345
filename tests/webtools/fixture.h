// Calling a web tool as an agent does, and a client for the fake servers these tests start.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "framework/middleware.h"
#include "httpclient/http.h"

namespace tessarune::webtools::testing {

// Plain curl, no proxy: what the tools send is what the fake server gets.
inline httpclient::HttpClient localClient() {
  return {.transport = httpclient::curl_transport({.mode = httpclient::Proxy::Mode::none})};
}

inline Result<std::string> call(const framework::Tool& tool, const nlohmann::json& args) {
  const std::string name = tool.info(Context()).value().name;
  return framework::ToolCallChain().call(Context(), tool, {name, "call_1"}, args.dump());
}

}  // namespace tessarune::webtools::testing
