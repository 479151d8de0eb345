// A configuration tree for the secret command: providers acme and deepseek, MCP servers fetch and
// github, under a tessarune root of its own, with none of their variables set.
#pragma once

#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::cmd::testing {

struct SecretTree {
  SecretTree() {
    env.set("TESSARUNE_ROOT", dir / "base");
    for (const char* v : {"LLM_ACME_API_KEY", "LLM_DEEPSEEK_API_KEY", "MCP_FETCH_TOKEN", "MCP_GITHUB_TOKEN",
                          "TESSARUNE_CONFIG_ROOT", "TESSARUNE_CONFIG_DIR", "TESSARUNE_DEFAULT_PROJECT_ROOT",
                          "PROJECT_ROOT"}) {
      env.unset(v);
    }
    provider("configs", "acme");
    provider("configs", "deepseek");
    dir.write("configs/mcps/fetch.yaml", "command: fetch-server\n");
    dir.write("configs/mcps/github.yaml", "transport: http\nurl: http://127.0.0.1:1/mcp\n");
  }

  void provider(const std::string& root, const std::string& name) const {
    dir.write(root + "/llm/" + name + ".yaml",
              "type: openai_compat\nbase_url: http://127.0.0.1:1/v1\nmodels:\n  - id: chat\n");
  }
  std::string configs() const { return dir / "configs"; }
  // The flags that point the command at this tree.
  std::vector<std::string> roots() const {
    return {"--config-root", configs(), "--default-project-root", dir / "project"};
  }

  tessarune::testing::TempDir dir;
  tessarune::testing::ScopedEnv env;
};

}  // namespace tessarune::cmd::testing
