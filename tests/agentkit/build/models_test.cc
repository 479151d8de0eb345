/*
 * Checks how a "provider/model" reference is looked up in a loaded configuration, and which
 * declarations are refused as chat models. The Resolve tests write provider files through
 * ModelTree, load them and compare the result or the exact error text; the FromConfig test builds
 * its declarations in memory.
 */
#include "agentkit/build/models.h"

#include <gtest/gtest.h>

#include "llm/common/common.h"
#include "model_tree.h"

namespace tessarune::build {
namespace {

using testing::ModelTree;

TEST(Resolve, FindsBothDeclarations) {
  ModelTree tree;
  tree.provider("acme", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: chat\n  - id: vendor/big\n");
  const spec::ConfigPtr cfg = tree.load();
  ASSERT_TRUE(cfg);
  for (const std::string ref : {"acme/chat", "acme/vendor/big"}) {
    SCOPED_TRACE(ref);
    auto r = Resolve(*cfg, ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Provider->ID, "acme");
    EXPECT_EQ(r->Provider->BaseURL, "http://127.0.0.1:1/v1");
    // Only the first slash separates the provider, so "acme/vendor/big" must yield the model ID
    // "vendor/big" with its own slash intact.
    EXPECT_EQ("acme/" + r->Model->ID, ref);
  }
}

TEST(Resolve, ErrorsNameWhatIsMissing) {
  ModelTree none;
  const spec::ConfigPtr empty = none.load();
  ModelTree two("a/m");
  // Provider b is added before a, yet the error expected below lists "a, b": the order of the
  // names does not follow the order of these calls.
  two.provider("b", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: m\n")
      .provider("a", "base_url: http://127.0.0.1:1/v1\nmodels:\n  - id: m\n");
  const spec::ConfigPtr declared = two.load();
  // The table below dereferences both pointers, so a failed load has to end the test here.
  ASSERT_TRUE(empty && declared);
  const struct {
    const spec::Config& cfg;
    std::string ref, error;
  } cases[] = {
      {*declared, "chat", "model ref \"chat\" is missing the provider prefix; expected <provider>/<model>"},
      {*declared, "a/", "model ref \"a/\" has an empty provider or model"},
      {*declared, "/m", "model ref \"/m\" has an empty provider or model"},
      {*empty, "x/m", "llm: provider \"x\" is not declared under .tessarune/llm/ (declared: none)"},
      {*declared, "x/m", "llm: provider \"x\" is not declared under .tessarune/llm/ (declared: a, b)"},
      {*declared, "a/other", "llm: provider \"a\" does not declare model \"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = Resolve(c.cfg, c.ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(FromConfig, RefusesWhatIsNoChatModel) {
  const decl::Provider provider{.ID = "acme", .BaseURL = "http://127.0.0.1:1/v1"};
  const decl::Model embed{.ID = "embed", .Kind = "embedding"};
  // Provider and model are both null here, and the provider is the one reported.
  EXPECT_EQ(FromConfig(Context(), nullptr, nullptr, std::nullopt, false).error().message(),
            "llm: provider is nil");
  EXPECT_EQ(
      FromConfig(Context(), &provider, &embed, std::nullopt, false).error().message(),
      "llm: model \"embed\" is kind embedding and cannot be built as a chat model; use llm.NewEmbedder");
  const decl::Provider no_url{.ID = "acme"};
  auto r = FromConfig(Context(), &no_url, nullptr, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: build provider \"acme\": llm/common: base_url is required");
  // The message gains a prefix naming the provider, but the cause must still be recognisable
  // through is().
  EXPECT_TRUE(is(r.error(), llm::ErrBaseURLRequired));
}

}  // namespace
}  // namespace tessarune::build
