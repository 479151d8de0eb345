// The tool registry: providers in order, optional ones switched off on failure, and every batch
// checked before it is accepted.
#include "build/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_model.h"
#include "support/log_records.h"

namespace tessarune::build {
namespace {

using tessarune::testing::attr_text;
using tessarune::testing::FakeTool;
using tessarune::testing::LogRecords;
using ::testing::ElementsAre;

ToolPtr tool(std::string name) {
  return FakeTool::invokable(std::move(name),
                             [](const Context&, const std::string&) { return std::string("ok"); });
}

// A tool that declares a run form the framework does not know.
class MetadataOnly final : public framework::Tool {
 public:
  Result<framework::ToolInfo> info(const Context&) const override {
    return framework::ToolInfo{.name = "meta"};
  }
  // Its description succeeds and its name is not reserved, so the kind is the only ground on which
  // validateBatch can refuse it.
  framework::ToolKind kind() const override { return static_cast<framework::ToolKind>(7); }
};

// A provider that plays back a fixed outcome, whether tools or an error. It ignores the context
// and the environment, so the tests can build a registry with no config at all.
class Scripted final : public toolProvider {
 public:
  Scripted(std::string id, bool optional, Result<std::vector<ToolPtr>> out)
      : id_(std::move(id)), optional_(optional), out_(std::move(out)) {}
  std::string ID() const override { return id_; }
  bool Optional() const override { return optional_; }
  Result<std::vector<ToolPtr>> Provide(const Context&, const toolEnv&) const override { return out_; }

 private:
  std::string id_;
  bool optional_;
  Result<std::vector<ToolPtr>> out_;
};

// Because out is a Result, a table row can pass either a list of tools or a fail(...) value in the
// same place.
std::shared_ptr<const toolProvider> provider(std::string id, bool optional,
                                             Result<std::vector<ToolPtr>> out) {
  return std::make_shared<Scripted>(std::move(id), optional, std::move(out));
}

// Calls value() on each description, so it is meant for lists whose tools all describe themselves;
// broken tools belong in the validateBatch cases.
std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->info(Context()).value().name);
  return out;
}

TEST(ValidateBatch, RefusesTheFirstBadToolWithItsText) {
  // Maps the name of a tool already accepted to the id of the provider that gave it. The id is
  // needed for the refusal text, as in "from http and mcp".
  const std::map<std::string, std::string> seen = {{"request_get", "http"}};
  // One bad tool refuses the whole batch, even after a good one, as in "none". Ownership of
  // config_write depends on who offers it: "config" may, "kb" may not. A repeated name gets a
  // different text when both copies are in one batch ("within mcp") than when an earlier provider
  // gave it.
  const struct {
    std::string name, provider;
    std::vector<ToolPtr> batch;
    std::string error;  // "" when accepted
  } cases[] = {
      {"accepted", "kb", {tool("kb_search"), tool("kb_index")}, ""},
      {"none", "kb", {tool("kb_search"), nullptr}, "nil tool"},
      {"info fails", "mcp", {FakeTool::broken("x", errorf("server down"))}, "tool info: server down"},
      {"empty name", "mcp", {tool("")}, "tool info has an empty name"},
      {"a file tool", "mcp", {tool("read_file")}, R"(tool "read_file" is owned by filesystem middleware)"},
      {"execute", "http", {tool("execute")}, R"(tool "execute" is owned by tessarune's execute tool)"},
      {"task", "kb", {tool("task")}, R"(tool "task" is owned by DeepAgent)"},
      {"skill", "kb", {tool("skill")}, R"(tool "skill" is owned by skill middleware)"},
      {"config_write elsewhere",
       "kb",
       {tool("config_write")},
       R"(tool "config_write" is owned by the configuration service)"},
      {"config_write from config", "config", {tool("config_write")}, ""},
      {"metadata only",
       "mcp",
       {std::make_shared<MetadataOnly>()},
       R"(tool "meta" is metadata-only; it cannot be executed)"},
      {"an earlier provider's name",
       "mcp",
       {tool("request_get")},
       R"(duplicate tool "request_get" from http and mcp)"},
      {"twice in one batch",
       "mcp",
       {tool("mcp__a__x"), tool("mcp__a__x")},
       R"(duplicate tool "mcp__a__x" within mcp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same seen map, so no case depends on the names accepted in
    // another.
    auto r = validateBatch(Context(), c.provider, c.batch, seen);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.batch.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Registry, ToolsInProviderOrderAndAFailingOptionalProviderIsSwitchedOff) {
  auto log = std::make_shared<LogRecords>();
  // Covers four outcomes in one build: a required provider that works, an optional one that fails,
  // an optional one with two tools, and an optional one with none. The failure in second place
  // must not stop those after it.
  const toolRegistry registry(
      {provider("config", false, std::vector<ToolPtr>{tool("config_get")}),
       provider("kb", true, fail(errorf("kb: index mismatch"))),
       provider("http", true, std::vector<ToolPtr>{tool("request_get"), tool("request_put")}),
       provider("mcp", true, std::vector<ToolPtr>{})});
  auto tools = registry.Build(Context(), {.log = logging::Logger(log)});
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_THAT(names(*tools), ElementsAre("config_get", "request_get", "request_put"));
  const auto disabled = log->with_message("[agent] tool provider disabled");
  // An empty list is not a failure, so "mcp" leaves no record and only "kb" is counted.
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].level, logging::kWarn);
  EXPECT_EQ(attr_text(disabled[0], "provider"), "kb");
  // The logged error is the provider's own text; the id stands in a separate attribute instead of
  // the "tool provider kb:" prefix that a failed build carries.
  EXPECT_EQ(attr_text(disabled[0], "err"), "kb: index mismatch");
}

TEST(Registry, ARequiredProviderFailureOrAnyRefusedBatchFailsTheBuild) {
  // Being optional excuses a provider only when Provide itself fails. If it returns tools and the
  // batch is refused, the whole build fails, as in the second and third cases, where the offending
  // provider is optional.
  const struct {
    std::string name;
    std::vector<std::shared_ptr<const toolProvider>> providers;
    std::string error;
  } cases[] = {
      {"required provider fails",
       {provider("config", false, fail(errorf("no service")))},
       "tool provider config: no service"},
      {"a reserved name, even from an optional provider",
       {provider("config", false, std::vector<ToolPtr>{}),
        provider("http", true, std::vector<ToolPtr>{tool("read_file")})},
       R"(tool provider http: tool "read_file" is owned by filesystem middleware)"},
      {"a name an earlier provider gave",
       {provider("kb", true, std::vector<ToolPtr>{tool("kb_search")}),
        provider("mcp", true, std::vector<ToolPtr>{tool("kb_search")})},
       R"(tool provider mcp: duplicate tool "kb_search" from kb and mcp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is empty, with neither config nor logger, so a failure has to reach the
    // caller through the returned error.
    auto r = toolRegistry(c.providers).Build(Context(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tessarune::build
