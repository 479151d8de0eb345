// A configuration tree on disk for one API test, the real configuration service over it, the
// generation it loads, and JSON requests to an ApiServer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "api_server.h"
#include "base/json.h"
#include "base/path.h"
#include "spec/service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::api::testing {

// One provider "acme": chat (two reasoning levels, a default, a time limit) and mini (none of them).
inline constexpr std::string_view kAcme =
    "type: openai_compat\n"
    "base_url: http://127.0.0.1:1/v1\n"
    "models:\n"
    "  - id: chat\n"
    "    context_window: 64000\n"
    "    timeout: 90s\n"
    "    reasoning:\n"
    "      low: {reasoning_effort: low}\n"
    "      high: {reasoning_effort: high}\n"
    "    reasoning_default: low\n"
    "  - id: mini\n"
    "    context_window: 32000\n";

// An agent file with this front matter and a one-line body.
inline std::string agentFile(std::string_view front) {
  return "---\n" + std::string(front) + "\n---\nInstruction.\n";
}

class ConfigTree {
 public:
  // main (acme/chat) and helper (acme/mini), with the provider's key in the environment, so the
  // tree loads without notices.
  ConfigTree() {
    env.set("LLM_ACME_API_KEY", "sk-acme-in-env");
    for (const char* v : {"LLM_DEEPSEEK_API_KEY", "MCP_FETCH_TOKEN", "MCP_REMOTE_TOKEN"}) env.unset(v);
    put("llm/acme.yaml", kAcme);
    put("agents/main.md", agentFile("description: The entry agent\nmodel: acme/chat\nreasoning: high\n"
                                    "max_iterations: 12\nsubagents: [helper]\ntools: [read_file, task]"));
    put("agents/helper.md", agentFile("description: Looks things up\nmodel: acme/mini"));
  }

  std::string root() const { return dir / "root"; }
  std::string at(std::string_view rel) const { return path::join(root(), rel); }
  void put(std::string_view rel, std::string_view content) const {
    dir.write(path::join("root", rel), content);
  }
  std::string read(std::string_view rel) const { return dir.read(path::join("root", rel)); }

  // The service over the tree, made once.
  const std::shared_ptr<spec::Service>& service() {
    if (!svc_) svc_ = spec::NewServiceAt(root(), dir / "project").value();
    return svc_;
  }
  // A validated load of the tree as it is now.
  spec::ConfigPtr load() {
    auto cfg = service()->Load();
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg ? *cfg : nullptr;
  }

  ::tessarune::testing::TempDir dir;
  ::tessarune::testing::ScopedEnv env;

 private:
  std::shared_ptr<spec::Service> svc_;
};

struct JsonAnswer {
  int status = 0;
  json::Ordered body;
  std::string text;  // the body as sent
};

// One request with an optional JSON body, its answer parsed.
inline JsonAnswer call(const ApiServer& s, std::string_view method, std::string_view target,
                       std::string_view body = "") {
  const auto a =
      s.raw(method, target, s.host(), body.empty() ? "" : "Content-Type: application/json\r\n", body);
  JsonAnswer out{a.status, json::parse_ordered(a.body).value_or(json::Ordered()), a.body};
  return out;
}

// The error body's code and message, "code: message".
inline std::string failure(const JsonAnswer& a) {
  return a.body.value("code", "") + ": " + a.body.value("error", "");
}

}  // namespace tessarune::api::testing
