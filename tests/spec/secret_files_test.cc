// "@file:" references to files that are not plain, small files: a FIFO (whose open would wait for
// a writer forever), a device that never ends, and a file too large for any key. Loads, diagnostics
// and writes answer with an error naming the file, and the next write is not held up.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "spec/service.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::agent;
using testing::Tree;

// How the reference enters the tree, and how it is taken out again.
struct Place {
  const char* name;
  std::function<void(Tree&, const std::string& ref)> put;
  std::function<void(Tree&)> clear;
};

// What the reference points at, and the innermost error that must name it.
struct Target {
  const char* name;
  std::function<std::string(Tree&)> make;  // the path
  std::function<std::string(const std::string& path)> error;
};

TEST(SecretFiles, SpecialAndOversizedFilesAreRefusedWithoutBlocking) {
  const std::string fixture_mcp = Tree(true).read("mcps/files.yaml");
  const Place places[] = {
      {"the provider key variable",
       [](Tree& t, const std::string& ref) { t.env.set("LLM_ACME_API_KEY", ref); },
       [](Tree& t) { t.env.unset("LLM_ACME_API_KEY"); }},
      {"an MCP env value",
       [](Tree& t, const std::string& ref) {
         t.put("mcps/files.yaml", "command: files-server\nenv:\n  FILES_MODE: \"" + ref + "\"\n");
       },
       [&](Tree& t) { t.put("mcps/files.yaml", fixture_mcp); }},
  };
  const Target targets[] = {
      {"a FIFO",
       [](Tree& t) {
         const std::string p = t.dir / "key.fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       [](const std::string& p) { return "open " + p + ": not a regular file (fifo)"; }},
      {"a device", [](Tree&) { return std::string("/dev/zero"); },
       [](const std::string& p) { return "open " + p + ": not a regular file (char-device)"; }},
      {"a 2 MiB file", [](Tree& t) { return t.dir.write("big.key", std::string(2 << 20, 'k')); },
       [](const std::string& p) { return "read " + p + ": the file is larger than 1048576 bytes"; }},
  };
  for (const Place& place : places) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(target.name) + " in " + place.name);
      Tree t(true);
      auto svc = t.service();
      const std::string path = target.make(t);
      const std::string named = "read secret file: " + target.error(path);
      place.put(t, "@file:" + path);
      const std::string helper = t.read("agents/helper.md");

      auto load = svc->Load();
      ASSERT_FALSE(load.has_value());
      EXPECT_TRUE(load.error().message().ends_with(named)) << load.error().message();

      auto diagnosed = svc->Diagnostics("agents/helper.md", helper);
      ASSERT_TRUE(diagnosed.has_value());
      EXPECT_FALSE(diagnosed->OK);
      ASSERT_EQ(diagnosed->Issues.size(), 1u);
      EXPECT_EQ(diagnosed->Issues[0].Message, target.error(path));

      auto refused = svc->Write("agents/helper.md", helper + "More.\n", "");
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(IsWriteError(refused.error(), KindWouldBreakMerge));
      EXPECT_TRUE(refused.error().message().ends_with(named)) << refused.error().message();

      place.clear(t);
      auto written = svc->Write("agents/helper.md", helper + "More.\n", "");
      EXPECT_TRUE(written.has_value()) << written.error().message();
    }
  }
}

// A key file at the limit is read whole.
TEST(SecretFiles, AFileOfOneMebibyteIsReadWhole) {
  Tree t(true);
  const std::string key(1 << 20, 'k');
  t.env.set("LLM_ACME_API_KEY", "@file:" + t.dir.write("exact.key", key));
  auto load = t.service()->Load();
  ASSERT_TRUE(load.has_value()) << load.error().message();
  EXPECT_EQ((*load)->Providers.at("acme").APIKey, key);
}

}  // namespace
}  // namespace tessarune::spec
