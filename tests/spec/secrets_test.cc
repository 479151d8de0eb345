/*
 * Checks how a secret is named, looked up and reported. The first tests pin the mapping between a
 * group and entity name, its environment variable and its keyring user. The resolving tests then
 * share a fixture whose fake store counts its calls and can be told to fail, so they assert both
 * the answer and whether the keyring was asked at all. The last test covers values written for env
 * and headers, which may be plain text, a whole ${VAR} or an @file: reference.
 */
#include "spec/secrets.h"

#include <gtest/gtest.h>

#include "spec/secret_groups.h"

#include "support/fake_secret_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::spec {
namespace {

using testing::FakeSecretStore;
using testing::ScopedEnv;
using testing::TempDir;

// The entity name is upper-cased between a prefix and a suffix chosen by group. SecretEnvName does
// not reject an unknown group but uses the llm form, so "other" and "x" give LLM_X_API_KEY;
// ValidSecretGroup is the strict, case-sensitive check.
TEST(SecretNames, EnvironmentAndKeyringForms) {
  EXPECT_EQ(SecretEnvName("llm", "deep_seek"), "LLM_DEEP_SEEK_API_KEY");
  EXPECT_EQ(SecretEnvName("mcp", "github"), "MCP_GITHUB_TOKEN");
  EXPECT_EQ(SecretEnvName("other", "x"), "LLM_X_API_KEY");
  EXPECT_EQ(SecretUser("mcp", "github"), "mcp:github");
  EXPECT_EQ(SecretUser("llm", "deep_seek"), "llm:deep_seek");
  EXPECT_TRUE(ValidSecretGroup("llm"));
  EXPECT_TRUE(ValidSecretGroup("mcp"));
  EXPECT_FALSE(ValidSecretGroup("LLM"));
  EXPECT_FALSE(ValidSecretGroup(""));

  // The way back strips the affixes and lower-cases the rest: LLM_DEEP_SEEK_API_KEY leaves
  // DEEP_SEEK, hence llm:deep_seek.
  EXPECT_EQ(SecretUserFor("LLM_DEEP_SEEK_API_KEY"), "llm:deep_seek");
  EXPECT_EQ(SecretUserFor("MCP_GITHUB_TOKEN"), "mcp:github");
  // LLM__API_KEY has both affixes but nothing between them. LLM_API_KEY has 11 characters while
  // LLM_ and _API_KEY need 12, so the two affixes may not share an underscore.
  for (const char* none :
       {"LLM__API_KEY", "LLM_API_KEY", "GITHUB_TOKEN", "llm_x_api_key", "MCP__TOKEN", ""}) {
    EXPECT_EQ(SecretUserFor(none), std::nullopt) << none;
  }
  EXPECT_EQ(stripAffix("LLM_X_API_KEY", "LLM_", "_API_KEY"), "X");
  EXPECT_EQ(stripAffix("LLM__API_KEY", "LLM_", "_API_KEY"), std::nullopt);
}

TEST(SecretGroups, OneTableForBothGroups) {
  const auto& groups = SecretGroups();
  ASSERT_EQ(groups.size(), 2u);
  const SecretGroup& llm = groups[0];
  const SecretGroup& mcp = groups[1];
  EXPECT_EQ(llm.ID, "llm");
  EXPECT_EQ(llm.Label, "Providers");
  EXPECT_EQ(mcp.ID, "mcp");
  EXPECT_EQ(mcp.Label, "MCP servers");
  // Addresses are compared, so the lookup must return the table's own row and not an equal copy.
  // It matches exactly, without trimming or folding case.
  EXPECT_EQ(FindSecretGroup("mcp"), &mcp);
  EXPECT_EQ(FindSecretGroup("llm"), &llm);
  EXPECT_EQ(FindSecretGroup("LLM"), nullptr);
  EXPECT_EQ(FindSecretGroup(" llm"), nullptr);

  EXPECT_EQ(llm.EnvVar("deep_seek"), "LLM_DEEP_SEEK_API_KEY");
  EXPECT_EQ(llm.User("deep_seek"), "llm:deep_seek");
  EXPECT_EQ(llm.File("deep_seek"), "llm/deep_seek.yaml");
  EXPECT_EQ(mcp.EnvVar("github"), "MCP_GITHUB_TOKEN");
  EXPECT_EQ(mcp.User("github"), "mcp:github");
  EXPECT_EQ(mcp.File("github"), "mcps/github.yaml");

  // Underscores may only stand singly between other characters. Capitals are refused too: the
  // variable name is upper-cased, so "Deep" and "deep" would share one variable.
  for (const SecretGroup* g : {&llm, &mcp}) {
    for (const char* ok : {"a", "deep_seek", "x1_2"}) EXPECT_TRUE(g->ValidName(ok)) << g->ID << " " << ok;
    for (const char* bad : {"", "Deep", "deep-seek", "_a", "a_", "a__b", "a b"}) {
      EXPECT_FALSE(g->ValidName(bad)) << g->ID << " " << bad;
    }
  }

  // Entities are added in reverse order to show that the names come back sorted.
  Config cfg;
  cfg.Providers["zeta"];
  cfg.Providers["acme"];
  cfg.MCPs["time"];
  cfg.MCPs["fetch"];
  EXPECT_EQ(llm.Entities(cfg), (std::vector<std::string>{"acme", "zeta"}));
  EXPECT_EQ(mcp.Entities(cfg), (std::vector<std::string>{"fetch", "time"}));
}

// Both variables start unset whatever the calling shell had, and every test gets a fresh store
// whose entries, failure and calls it sets directly.
struct Resolving : ::testing::Test {
  void SetUp() override { env.unset("LLM_DEEP_API_KEY").unset("MY_VAR"); }
  ScopedEnv env;
  TempDir dir;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

TEST_F(Resolving, EnvironmentWinsAndBlankStopsWithoutAskingTheKeyring) {
  // The keyring holds a different value, so a wrong order of look-up would show as "from-keyring".
  store->entries["llm:deep"] = "from-keyring";
  env.set("LLM_DEEP_API_KEY", "  from-env \n");
  auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(r.value, "from-env");
  EXPECT_EQ(r.source, "env:LLM_DEEP_API_KEY");
  EXPECT_TRUE(r.found);

  // Three spaces trim to nothing, yet the variable still ends the search: the source names it,
  // found is false, and zero calls prove that the stored entry was not used as a fallback.
  env.set("LLM_DEEP_API_KEY", "   ");
  store->calls = 0;
  r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.source, "env:LLM_DEEP_API_KEY");
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.setButEmpty);
  EXPECT_EQ(store->calls, 0);
  EXPECT_EQ(secretNotice("LLM_DEEP_API_KEY", r), "LLM_DEEP_API_KEY is set but empty");

  // The status counts a blank variable as not in the environment, so the stored entry is the
  // effective one and nothing is shadowed.
  const SecretStatus st = StatusFor(store, "LLM_DEEP_API_KEY");
  EXPECT_FALSE(st.InEnv);
  EXPECT_TRUE(st.Stored);
  EXPECT_EQ(st.KeyringRef, "keyring:llm:deep");
  EXPECT_EQ(st.Effective, "keyring:llm:deep");
  EXPECT_FALSE(st.Shadowed);
}

TEST_F(Resolving, KeyringAnswersWhenTheVariableIsUnset) {
  // Unlike a value from the environment, a keyring value keeps its outer spaces.
  store->entries["llm:deep"] = " stored as is ";
  auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(r.value, " stored as is ");
  EXPECT_EQ(r.source, "keyring:llm:deep");
  EXPECT_TRUE(r.found);

  // An empty keyring has still answered, so this is "not found" and not "unavailable"; the notice
  // differs accordingly.
  store->entries.clear();
  r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.keyringUnavailable);
  EXPECT_EQ(r.source, "none");
  EXPECT_EQ(secretNotice("LLM_DEEP_API_KEY", r),
            "LLM_DEEP_API_KEY is not set and the keyring holds no llm:deep");

  // A store failure does not fail the look-up. It comes back as a result with keyringUnavailable
  // set, even for a plain error that does not carry ErrKeyringUnavailable.
  store->failure = Error("org.freedesktop.DBus.Error.ServiceUnknown");
  r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.keyringUnavailable);
  EXPECT_EQ(secretNotice("LLM_DEEP_API_KEY", r),
            "LLM_DEEP_API_KEY is not set and the keyring is not available on this machine");

  // A variable that names no secret never reaches the store.
  store->calls = 0;
  r = ResolveSecretFrom(store, "MY_VAR").value();
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.keyringUnavailable);
  EXPECT_EQ(store->calls, 0);
}

// Within one load only a call that went unanswered settles the calls after it: any other failure
// (a locked entry, a bus error) concerns that call alone. The next load asks again.
TEST_F(Resolving, AnUnansweredCallSettlesTheRestOfItsLoad) {
  struct Case {
    const char* name;
    Error failure;
    int calls;  // of three look-ups in one load
  };
  // Both failures carry ErrKeyringUnavailable; only the first also carries ErrKeyringNoAnswer, and
  // that is what cuts three look-ups down to one call.
  const Case cases[] = {
      {"no answer",
       Error::join("the keyring is not available: it did not answer within 5s",
                   {ErrKeyringUnavailable, ErrKeyringNoAnswer}),
       1},
      {"another failure", Error::with_cause("the keyring is not available: locked", ErrKeyringUnavailable),
       3},
  };
  for (const Case& c : cases) {
    store->failure = c.failure;
    store->calls = 0;
    // The silence is remembered by the resolver that forOneLoad returns, not by the one it was
    // made from.
    const secretResolver whole(store);
    const secretResolver load = whole.forOneLoad();
    for (int i = 0; i < 3; ++i) {
      const auto r = load.resolve("LLM_DEEP_API_KEY").value();
      EXPECT_TRUE(r.keyringUnavailable) << c.name;
    }
    EXPECT_EQ(store->calls, c.calls) << c.name;
    (void)whole.forOneLoad().resolve("LLM_DEEP_API_KEY");
    // A second forOneLoad from the same parent starts afresh, so the count goes from 1 to 2 in the
    // first case and from 3 to 4 in the second.
    EXPECT_EQ(store->calls, c.calls + 1) << c.name;
  }
}

TEST_F(Resolving, FileReferences) {
  // Spaces around the path and the newline at the end of the file are both trimmed away.
  const std::string key = dir.write("key", "sk-123\n");
  env.set("LLM_DEEP_API_KEY", "@file: " + key + " ");
  auto r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_EQ(r.value, "sk-123");
  EXPECT_EQ(r.source, "file:" + key);
  EXPECT_TRUE(r.found);

  // A blank file counts as found with an empty value, whereas a blank variable counts as not
  // found.
  const std::string blank = dir.write("blank", " \n");
  env.set("LLM_DEEP_API_KEY", "@file:" + blank);
  r = ResolveSecretFrom(store, "LLM_DEEP_API_KEY").value();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, "");

  // With no path to report, the error names the variable instead.
  env.set("LLM_DEEP_API_KEY", "@file:  ");
  auto missing_path = ResolveSecretFrom(store, "LLM_DEEP_API_KEY");
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_EQ(missing_path.error().message(), "read secret file: LLM_DEEP_API_KEY is missing a path");

  // A missing file fails the whole look-up; it does not fall through to the keyring.
  env.set("LLM_DEEP_API_KEY", "@file:" + dir / "absent");
  auto unreadable = ResolveSecretFrom(store, "LLM_DEEP_API_KEY");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "read secret file: open " + dir / "absent" + ": no such file or directory");

  // The status names the reference even though the file does not exist, so it can be shown where
  // resolving fails.
  const SecretStatus st = StatusFor(store, "LLM_DEEP_API_KEY");
  EXPECT_TRUE(st.InEnv);
  EXPECT_EQ(st.Effective, "file:" + dir / "absent");
}

TEST_F(Resolving, StatusShowsAShadowedEntry) {
  store->entries["llm:deep"] = "k";
  env.set("LLM_DEEP_API_KEY", "v");
  const SecretStatus st = StatusFor(store, "LLM_DEEP_API_KEY");
  EXPECT_EQ(st.EnvName, "LLM_DEEP_API_KEY");
  EXPECT_TRUE(st.InEnv);
  EXPECT_TRUE(st.Stored);
  EXPECT_TRUE(st.Shadowed);
  EXPECT_EQ(st.Effective, "env:LLM_DEEP_API_KEY");
  EXPECT_FALSE(st.KeyringUnavailable);

  // A null store is allowed and reads as an unavailable keyring; the environment half of the
  // status is unaffected.
  const SecretStatus no_store = StatusFor(nullptr, "LLM_DEEP_API_KEY");
  EXPECT_TRUE(no_store.KeyringUnavailable);
  EXPECT_FALSE(no_store.Stored);
  EXPECT_EQ(no_store.Effective, "env:LLM_DEEP_API_KEY");

  // With the variable unset and the store failing, no source is left: the effective one is "none"
  // and no keyring reference is claimed.
  store->failure = Error("locked");
  env.unset("LLM_DEEP_API_KEY");
  const SecretStatus failing = StatusFor(store, "LLM_DEEP_API_KEY");
  EXPECT_TRUE(failing.KeyringUnavailable);
  EXPECT_EQ(failing.Effective, "none");
  EXPECT_EQ(failing.KeyringRef, "");
}

TEST_F(Resolving, DefaultResolverHasNoKeyring) {
  auto r = ResolveSecretFrom(nullptr, "LLM_DEEP_API_KEY").value();
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.keyringUnavailable);
  // The default store is an object, not null, and its three operations fail with
  // ErrKeyringUnavailable.
  auto s = defaultSecretResolver().store();
  EXPECT_TRUE(is(s->Get("llm:deep").error(), ErrKeyringUnavailable));
  EXPECT_TRUE(is(s->Set("llm:deep", "x").error(), ErrKeyringUnavailable));
  EXPECT_TRUE(is(s->Delete("llm:deep").error(), ErrKeyringUnavailable));
}

TEST(Expansion, ValuesOfEnvAndHeaders) {
  TempDir dir;
  ScopedEnv env;
  env.set("SET_VAR", "  value ").set("EMPTY_VAR", "").unset("UNSET_VAR");
  const std::string token = dir.write("token", "\ttok\n");
  // Three outcomes are told apart: a value, success without a value (want is nullopt and error is
  // null), and a failure with an exact message.
  struct Case {
    std::string value;
    std::optional<std::string> want;
    const char* error;
  };
  // A set but empty variable expands to "", an unset one to no value. A reference must be the
  // whole value, so a${SET_VAR}b stays literal.
  const Case cases[] = {
      {"  plain text  ", "plain text", nullptr},
      {"${SET_VAR}", "value", nullptr},
      {" ${ SET_VAR } ", "value", nullptr},
      {"${EMPTY_VAR}", "", nullptr},
      {"${UNSET_VAR}", std::nullopt, nullptr},
      {"a${SET_VAR}b", "a${SET_VAR}b", nullptr},
      {"${}", std::nullopt, "${} is missing a variable name"},
      {"${  }", std::nullopt, "${} is missing a variable name"},
      {"@file:" + token, "tok", nullptr},
      {"@file:", std::nullopt, "@file: missing path after the prefix"},
      {"@file:" + dir / "none", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    auto r = expandValue(c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    } else if (c.value.starts_with("@file:") && !c.want) {
      // The row for the absent file has neither want nor error, like ${UNSET_VAR}, so its prefix
      // selects this branch; only the start of its message is compared.
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_TRUE(r.error().message().starts_with("read secret file: open ")) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.value;
    }
  }
  // An empty result covers both text that is no reference and a reference without a name.
  EXPECT_EQ(envVarName(" ${ GITHUB_TOKEN } "), "GITHUB_TOKEN");
  EXPECT_EQ(envVarName("GITHUB_TOKEN"), "");
  EXPECT_EQ(envVarName("${}"), "");
  // Two conditions must hold: the ${...} form, and a name inside it that has the shape of a
  // group's secret variable.
  EXPECT_EQ(derivedSecretRef("${MCP_GITHUB_TOKEN}"), "MCP_GITHUB_TOKEN");
  EXPECT_EQ(derivedSecretRef(" ${ LLM_X_API_KEY } "), "LLM_X_API_KEY");
  EXPECT_EQ(derivedSecretRef("${GITHUB_TOKEN}"), std::nullopt);
  EXPECT_EQ(derivedSecretRef("MCP_GITHUB_TOKEN"), std::nullopt);
}

}  // namespace
}  // namespace tessarune::spec
