// A configuration tree on disk for one test: a fixture tree copied into a private directory, files
// put or removed on top of it, and a service over it. No secret variable of the fixtures is set and
// no keyring is installed, so the notices do not depend on the machine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "spec/service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::spec::testing {

// The valid fixture tree: main (acme/chat) delegating to helper (acme/mini), HTTP, config and
// knowledge-base tool files, one stdio MCP server, a server file and one skill.
inline const char* const kFixtureTree = TESSARUNE_SOURCE_DIR "/tests/spec/fixtures/tree";

class Tree {
 public:
  // An empty root, or a copy of the fixture tree when copy is set.
  explicit Tree(bool copy = false) {
    env.unset("LLM_ACME_API_KEY").unset("MCP_FILES_TOKEN");
    (void)fs::make_dirs(root());
    if (copy) {
      std::filesystem::copy(kFixtureTree, root(), std::filesystem::copy_options::recursive);
    }
  }

  std::string root() const { return dir / "root"; }
  std::string at(std::string_view rel) const { return path::join(root(), rel); }
  std::string put(std::string_view rel, std::string_view content) const {
    return dir.write(path::join("root", rel), content);
  }
  std::string read(std::string_view rel) const { return dir.read(path::join("root", rel)); }
  void remove(std::string_view rel) const { std::filesystem::remove_all(at(rel)); }

  std::shared_ptr<Service> service(std::vector<ServiceOption> options = {}) const {
    auto s = NewServiceAt(root(), dir / "project", std::move(options));
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  ::tessarune::testing::TempDir dir;
  ::tessarune::testing::ScopedEnv env;
};

// An agent file with this front matter and a one-line body.
inline std::string agent(std::string_view front) {
  return "---\n" + std::string(front) + "\n---\nInstruction.\n";
}

}  // namespace tessarune::spec::testing
