// The knowledge-base provider over a real store directory, embedded through the fake
// OpenAI-compatible server.
#include "build/kb_tools.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "framework/middleware.h"
#include "support/fake_model.h"
#include "support/fake_openai.h"
#include "support/log_records.h"
#include "support/temp_dir.h"

namespace tessarune::build {
namespace {

using tessarune::testing::embeddings_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::FakeTool;
using tessarune::testing::LogRecords;
using tessarune::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The files this process holds open below dir.
int open_files_below(const std::string& dir) {
  // The count comes from the links in /proc/self/fd, so it works only where that directory exists.
  // When it cannot be opened the result is -1, which no check here takes for zero open files.
  int n = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* e = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not end the text with a null byte, so the view below is built from the
    // returned length. Entries that are not links, such as the dot directories, give -1 and are
    // skipped.
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // The added slash keeps a sibling directory whose name merely begins the same way from being
    // counted.
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with(dir + "/")) ++n;
  }
  ::closedir(fds);
  return n;
}

std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& t : tools) out.push_back(t->info(Context()).value().name);
  return out;
}

// A project with a one-document corpus, the data directory, and the builder's list of closers.
class KBTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The heading matters: the search test expects it in the result next to the file name.
    tmp.write("project/docs/a.md", "# Release notes\n\nThe release process, step by step.\n");
  }

  // The model argument replaces whatever kb.Model held, and an empty corpus directory becomes
  // docs. A test that needs the feature switched off therefore cannot use this helper and builds
  // its own configuration.
  spec::ConfigPtr config(std::string model = "local/embed", decl::KB kb = {}) const {
    auto cfg = std::make_shared<spec::Config>();
    cfg->Providers["local"] = decl::Provider{.ID = "local", .BaseURL = fake.base_url()};
    cfg->Models["local/embed"] = decl::Model{.ID = "embed", .Kind = "embedding", .Dimensions = 3};
    // Both models have three dimensions, so a refusal to switch between them can come only from
    // the model's name and not from the vector size.
    cfg->Models["local/other"] = decl::Model{.ID = "other", .Kind = "embedding", .Dimensions = 3};
    if (kb.CorpusDir.empty()) kb.CorpusDir = "docs";
    kb.Model = std::move(model);
    cfg->KB = std::move(kb);
    return cfg;
  }

  toolEnv env(spec::ConfigPtr cfg) {
    // The track callback captures this and appends to closers, so tools built from this
    // environment hand their cleanup to the fixture, as they would to the builder.
    return {.cfg = std::move(cfg),
            .projectRoot = tmp / "project",
            .dataDir = tmp / "data",
            .log = logging::Logger(log),
            .track = [this](Closer c) { closers.push_back(std::move(c)); }};
  }

  // The builder's close: every tracked closer, in registration order.
  void close_all() {
    // Clearing the list after the calls keeps TearDown from running the same closers again when a
    // test has already closed everything.
    for (Closer& c : closers) c();
    closers.clear();
  }

  static Result<std::string> call(const ToolPtr& tool, const std::string& args) {
    const std::string name = tool->info(Context()).value().name;
    // The chain has no middleware, so a tool's failure comes back as an error and is not turned
    // into text.
    return framework::ToolCallChain().call(Context(), *tool, {name, "call_1"}, args);
  }

  // Closing happens here, before the members are destroyed, so the store is shut while its
  // temporary directory still exists.
  void TearDown() override { close_all(); }

  TempDir tmp;
  FakeOpenAI fake;
  std::shared_ptr<LogRecords> log = std::make_shared<LogRecords>();
  std::vector<Closer> closers;
  // The initialiser reads tmp, so tmp has to stay declared above this member.
  const std::string store_dir = tmp / "data/kb/default";
};

TEST_F(KBTools, BothToolsOverTheStoreEmbeddedWithTheConfiguredModel) {
  kbToolProvider provider;
  EXPECT_EQ(provider.ID(), "kb");
  EXPECT_TRUE(provider.Optional());
  auto tools = provider.Provide(Context(), env(config()));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_THAT(names(*tools), ElementsAre("kb_search", "kb_index"));
  // The lock file exists before any tool is called, which shows that Provide itself opens the
  // store.
  EXPECT_TRUE(fs::exists(store_dir + "/.lock.run")) << "an empty index name means \"default\"";
  // The two tools share one store, so there is one closer and not one per tool.
  EXPECT_EQ(closers.size(), 1u);

  // Replies are queued ahead of the call that uses them. The vector has three numbers to match the
  // model's Dimensions, and one vector is enough for the single short document.
  fake.push(embeddings_reply({{1, 0, 0}}));
  auto indexed = call((*tools)[1], R"({"paths":["docs/a.md"]})");
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_THAT(*indexed, HasSubstr("\"ReEmbedded\":1"));
  // A search embeds its query as well, so it needs a reply of its own. The same vector as the
  // document's makes the two match.
  fake.push(embeddings_reply({{1, 0, 0}}));
  auto found = call((*tools)[0], R"({"query":"How does a release work?"})");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(*found, HasSubstr("a.md \u2014 Release notes"));

  const auto requests = fake.requests();
  // One request belongs to the indexing and one to the search. Both carry the model's own ID,
  // embed, without the provider prefix that the configuration key has.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/embeddings");
    EXPECT_EQ(r.json()["model"], "embed");
  }
}

TEST_F(KBTools, OffWithoutACorpusAndResolveFailuresComeBackUnwrapped) {
  kbStores stores;
  // A default KB names no corpus directory, and that alone switches the feature off: the result is
  // an empty list, not an error.
  decl::KB off;
  auto cfg = std::make_shared<spec::Config>();
  cfg->KB = off;
  auto none = buildKBTools(Context(), cfg.get(), tmp / "project", tmp / "data", {}, {}, stores);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(buildKBTools(Context(), nullptr, "", "", {}, {}, stores).value().empty());
  // This check has to stay ahead of the failing call below, because it is about the two calls that
  // were switched off: neither may create the data directory.
  EXPECT_FALSE(fs::exists(tmp / "data"));

  auto bad =
      buildKBTools(Context(), config("local/missing").get(), tmp / "project", tmp / "data", {}, {}, stores);
  ASSERT_FALSE(bad);
  // The message begins with llm: and has no kb: prefix added, so the resolver's error passes
  // through unchanged.
  EXPECT_EQ(bad.error().message(), R"(llm: provider "local" does not declare model "missing")");
}

TEST_F(KBTools, AnIndexBuiltWithAnotherModelDisablesBothToolsAndNothingElse) {
  {
    // The block ends the first provider's life after its store is closed. The registry below then
    // opens the same directory with a new provider, as a restarted process would.
    kbToolProvider first;
    auto tools = first.Provide(Context(), env(config("local/embed")));
    ASSERT_TRUE(tools) << tools.error().message();
    fake.push(embeddings_reply({{1, 0, 0}}));
    ASSERT_TRUE(call((*tools)[1], R"({"paths":["docs/a.md"]})"));
    close_all();
  }
  // A later process whose configuration names another model.
  auto other =
      FakeTool::invokable("request_get", [](const Context&, const std::string&) { return std::string(); });
  // A second provider placed after the failing one shows that the registry carries on and still
  // collects its tools.
  class Fixed final : public toolProvider {
   public:
    explicit Fixed(ToolPtr t) : t_(std::move(t)) {}
    std::string ID() const override { return "http"; }
    bool Optional() const override { return true; }
    Result<std::vector<ToolPtr>> Provide(const Context&, const toolEnv&) const override {
      return std::vector<ToolPtr>{t_};
    }

   private:
    ToolPtr t_;
  };
  const toolRegistry registry({std::make_shared<kbToolProvider>(), std::make_shared<Fixed>(other)});
  auto tools = registry.Build(Context(), env(config("local/other")));
  // Build succeeds although one provider failed, since that provider is optional; the failure is
  // visible only in the log record checked below.
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_THAT(names(*tools), ElementsAre("request_get"));
  const auto disabled = log->with_message("[agent] tool provider disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(tessarune::testing::attr_text(disabled[0], "provider"), "kb");
  // Only the start of the message is pinned, up to the semicolon, so the text after it may be
  // reworded.
  EXPECT_THAT(tessarune::testing::attr_text(disabled[0], "err"),
              ::testing::StartsWith("kb: index at " + store_dir +
                                    " was built with model local/embed but the config says local/other;"));
  EXPECT_EQ(open_files_below(store_dir), 0) << "the store opened for the failed setup is closed";
}

TEST_F(KBTools, AFailureAfterTheStoreOpenedClosesIt) {
  // Both values pass the opening of the store and are refused by a later step of the setup, which
  // is the moment when an open store could be left behind.
  const struct {
    std::string name;
    decl::KB kb;
    std::string error;
  } cases[] = {
      {"indexer", {.BatchSize = -1}, "kb: batch size must be positive, got -1"},
      {"characters", {.MaxBatchChars = -2}, "kb: max batch chars must be positive, got -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own kbStores, so the second one cannot pick up a store that the first had
    // opened.
    auto stores = std::make_shared<kbStores>();
    auto r = buildKBTools(
        Context(), config("local/embed", c.kb).get(), tmp / "project", tmp / "data", {},
        [this](Closer cl) { closers.push_back(std::move(cl)); }, *stores);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The count is taken before close_all, so it is the failed setup itself that must have closed
    // the files, not the tracked closer.
    EXPECT_EQ(open_files_below(store_dir), 0);
    close_all();  // a later close of the closed store does nothing more
  }
}

// Every configuration change makes a new snapshot, which builds the provider's tools again.
TEST_F(KBTools, GenerationsShareTheOpenStoreUntilTheBuilderCloses) {
  // One provider serves all generations in this test, because the open store is shared through it.
  kbToolProvider provider;
  auto first = provider.Provide(Context(), env(config("local/embed", {.TopK = 3})));
  ASSERT_TRUE(first) << first.error().message();
  // The number of files a store holds open is measured, not assumed. Later checks compare with it:
  // more would mean a second opening, fewer an early close.
  const int held = open_files_below(store_dir);
  EXPECT_GT(held, 0);
  for (int generation = 0; generation < 5; ++generation) {
    // TopK runs from 4 to 8, so each generation has a configuration that differs from the one
    // before while the model and directory stay the same.
    auto next = provider.Provide(Context(), env(config("local/embed", {.TopK = 4 + generation})));
    ASSERT_TRUE(next) << next.error().message();
  }
  EXPECT_EQ(open_files_below(store_dir), held);
  EXPECT_EQ(closers.size(), 1u) << "tracked once";

  // A reused store that a later generation cannot use stays open for the tools that use it.
  auto refused = provider.Provide(Context(), env(config("local/embed", {.BatchSize = -1})));
  // The batch size that closes a freshly opened store in the test above must not do so here,
  // because the first generation's tools still depend on this one.
  ASSERT_FALSE(refused);
  EXPECT_EQ(open_files_below(store_dir), held);
  fake.push(embeddings_reply({{1, 0, 0}}));
  // Indexing through the oldest tools proves that the store still works, which a count of open
  // files alone would not show.
  EXPECT_TRUE(call((*first)[1], R"({"paths":["docs/a.md"]})"));

  close_all();
  EXPECT_EQ(open_files_below(store_dir), 0);
  // After the close, the directory is opened again rather than a closed store reused.
  auto reopened = provider.Provide(Context(), env(config()));
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(open_files_below(store_dir), held);
  // close_all emptied the list, so this single entry is the closer of the reopened store. Without
  // it, TearDown would leave that store open.
  EXPECT_EQ(closers.size(), 1u);
}

}  // namespace
}  // namespace tessarune::build
