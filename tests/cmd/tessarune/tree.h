// Configuration trees for the server's tests: a minimal valid one on disk, and its generation
// loaded through a configuration service as start-up loads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "spec/service.h"
#include "support/temp_dir.h"

namespace tessarune::cmd::testing {

// Provider acme at baseURL with the chat model chat, and main on it; mainFront adds front-matter
// lines to main. LLM_ACME_API_KEY should be set, or the key is looked up in the keyring.
inline void writeTree(const tessarune::testing::TempDir& dir, std::string_view root,
                      std::string_view baseURL = "http://127.0.0.1:9/v1", std::string_view mainFront = "") {
  const std::string r(root);
  dir.write(r + "/llm/acme.yaml", "type: openai_compat\nbase_url: " + std::string(baseURL) +
                                      "\nmodels:\n  - id: chat\n    context_window: 64000\n");
  dir.write(r + "/agents/main.md",
            "---\nmodel: acme/chat\n" + std::string(mainFront) + "---\nYou are main.\n");
}

struct LoadedTree {
  std::shared_ptr<spec::Service> svc;
  spec::ConfigPtr cfg;
};

// The tree at dir/root with dir/project as the default project root, loaded once.
inline LoadedTree loadTree(const tessarune::testing::TempDir& dir, std::string_view root = "root") {
  dir.write("project/.keep", "");
  auto svc = spec::NewServiceAt(dir / root, dir / "project");
  EXPECT_TRUE(svc) << svc.error().message();
  if (!svc) return {};
  auto cfg = (*svc)->Load();
  EXPECT_TRUE(cfg) << cfg.error().message();
  return {*svc, cfg ? *cfg : nullptr};
}

}  // namespace tessarune::cmd::testing
