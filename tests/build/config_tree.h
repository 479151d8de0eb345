// The configuration tools as an agent meets them: a tree on disk, a builder over it, and the six
// tools of the builder's current snapshot, called through a tool-call chain.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "build/builder.h"
#include "builder_tree.h"
#include "framework/middleware.h"

namespace tessarune::build::testing {

class ConfigTree : public ::testing::Test {
 protected:
  // Publishes the tree as it is on disk (starting the builder the first time) and takes the tools
  // of the snapshot made from it.
  void publish() {
    if (!tree.builder) {
      tree.start();
    } else {
      tree.publish();
    }
    snap = tree.builder->currentSnapshot();
    ASSERT_NE(snap, nullptr);
    auto heavy = snap->heavyDepsOf(Context());
    ASSERT_TRUE(heavy) << heavy.error().message();
    tools.clear();
    for (const ToolPtr& tool : (*heavy)->tools) {
      auto info = tool->info(Context());
      ASSERT_TRUE(info);
      if (info->name.starts_with("config_")) tools[info->name] = tool;
    }
  }

  Result<std::string> call(const std::string& name, std::string args) {
    auto it = tools.find(name);
    if (it == tools.end()) return failf("the snapshot has no tool {}", name);
    return framework::ToolCallChain().call(Context(), *it->second, {name, "call-1"}, std::move(args));
  }
  // The answer of a call that must succeed, parsed with its key order.
  json::Ordered answer(const std::string& name, std::string args = "{}") {
    auto text = call(name, std::move(args));
    EXPECT_TRUE(text) << name << ": " << text.error().message();
    if (!text) return nullptr;
    auto parsed = json::parse_ordered(*text);
    EXPECT_TRUE(parsed) << *text;
    return parsed ? *parsed : nullptr;
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& name, std::string args) {
    auto text = call(name, std::move(args));
    EXPECT_FALSE(text) << name << " answered " << (text ? *text : "");
    return text ? std::string() : text.error().message();
  }

  std::string disk(std::string_view rel) { return tree.dir.read(path::join("root", rel)); }

  static std::vector<std::string> keys(const json::Ordered& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }

  BuilderTree tree;
  snapshotPtr snap;
  std::map<std::string, ToolPtr> tools;
};

}  // namespace tessarune::build::testing
