// A configuration tree on disk for the model tests: provider files written into a private root and
// loaded through the configuration service, as the builder gets its generations; and small helpers
// for calling the models built from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "framework/model.h"
#include "spec/service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::build::testing {

class ModelTree {
 public:
  // The tree needs its main agent; mainModel names its model.
  explicit ModelTree(std::string_view mainModel = "acme/chat") {
    put("agents/main.md", "---\nmodel: " + std::string(mainModel) + "\n---\nInstruction.\n");
  }
  // llm/<id>.yaml of an OpenAI-compatible endpoint with these lines after its type.
  ModelTree& provider(std::string_view id, std::string_view body) {
    return put("llm/" + std::string(id) + ".yaml", "type: openai_compat\n" + std::string(body));
  }
  ModelTree& put(std::string_view rel, std::string_view content) {
    dir.write(path::join("root", rel), content);
    return *this;
  }
  // The validated generation of the tree as it stands.
  spec::ConfigPtr load() const {
    auto svc = spec::NewServiceAt(dir / "root", dir / "project");
    EXPECT_TRUE(svc) << svc.error().message();
    auto cfg = (*svc)->Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : nullptr;
  }

  ::tessarune::testing::TempDir dir;
  ::tessarune::testing::ScopedEnv env;
};

inline std::vector<framework::MessagePtr> ask(std::string text = "q") {
  return {
      std::make_shared<framework::Message>(framework::Message{.role = "user", .content = std::move(text)})};
}

// Every chunk of a stream, and how it ended: nullopt for a clean end.
struct ReadStream {
  std::vector<framework::MessagePtr> chunks;
  std::optional<Error> error;
};
inline ReadStream readAll(StreamReader<framework::MessagePtr> s) {
  ReadStream out;
  while (true) {
    auto item = s.recv();
    if (!item) {
      out.error = item.error();
      return out;
    }
    if (!*item) return out;
    out.chunks.push_back(std::move(**item));
  }
}

}  // namespace tessarune::build::testing
