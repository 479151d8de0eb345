// The secret command in-process over an in-memory store: every action, report and refusal.
#include "cmd/tessarune/secret.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secret_tree.h"
#include "support/fake_secret_store.h"

namespace tessarune::cmd {
namespace {

using Strings = std::vector<std::string>;

// Compared as a whole with the command's output, so a change to the help text, down to a space,
// has to be made here too.
const std::string kUsage =
    "usage: tessarune secret set <llm|mcp> <name>     # the value is read from stdin\n"
    "       tessarune secret get <llm|mcp> <name>     # the value is written to stdout\n"
    "       tessarune secret list\n"
    "       tessarune secret remove <llm|mcp> <name>  # one entry\n"
    "       tessarune secret remove <llm|mcp>         # the whole group\n"
    "\n"
    "Flags: --config-root <path> --default-project-root <path> --json\n"
    "       (--config-dir and --project-root are the previous names and still work)\n"
    "\n"
    "The name says where the key comes from: llm/<name> is LLM_<NAME>_API_KEY\n"
    "and the keyring entry llm:<name>; mcp/<name> is MCP_<NAME>_TOKEN and\n"
    "the keyring entry mcp:<name>. The environment wins over the keyring.\n"
    "\n"
    "`get` prints a secret — do not run it on a shared terminal.\n";

// Runs the command in this process with a store the test can reach. The store lives as long as the
// object, so entries and an injected failure carry over from one run to the next, while out and
// err hold the latest run only.
struct Secrets : testing::SecretTree {
  std::shared_ptr<tessarune::testing::FakeSecretStore> store =
      std::make_shared<tessarune::testing::FakeSecretStore>();
  std::string out, err;

  // Runs the command with input on its standard input; without input a read fails.
  Result<void> run(const Strings& args, std::optional<std::string> input = std::nullopt) {
    // Without input the descriptor stays -1 and reading it fails. A run that succeeds this way
    // therefore never needed its standard input.
    int fds[2] = {-1, -1};
    // The input is written in full before the command starts, so it has to fit in the pipe's
    // buffer; a longer one would block here with nobody reading. The write end is closed so that
    // the reader meets the end of the input instead of waiting for more.
    if (input) {
      EXPECT_EQ(::pipe(fds), 0);
      EXPECT_EQ(::write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
      ::close(fds[1]);
    }
    std::ostringstream o, e;
    auto r = secretCmdWith(args, fds[0], o, e, store);
    if (fds[0] >= 0) ::close(fds[0]);
    // Both texts are replaced even when the command fails, which lets tests check that a failure
    // printed nothing.
    out = o.str();
    err = e.str();
    return r;
  }
  // The command with the tree's roots in front.
  Result<void> runOnTree(Strings args) {
    // The roots go in front because flags after the action are not read. No input is passed on, so
    // this suits actions that don't read a value.
    Strings all = roots();
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }
  // An unexpected success becomes "<no error>", so the comparison in the test fails with a
  // readable text instead of reaching for an error that isn't there.
  std::string failure(const Strings& args, std::optional<std::string> input = std::nullopt) {
    auto r = run(args, std::move(input));
    return r ? "<no error>" : r.error().message();
  }
};

TEST(Secret, WithoutAnActionPrintsTheUsage) {
  Secrets s;
  EXPECT_EQ(s.failure({}), "tessarune secret: an action is required");
  EXPECT_EQ(s.out, kUsage);
  // A flag is not an action, so --json alone gets the same usage and error as no arguments at all.
  EXPECT_EQ(s.failure({"--json"}), "tessarune secret: an action is required");
  EXPECT_EQ(s.out, kUsage);
  // Asking for help is a success, unlike leaving out the action. The "set" behind it is not
  // carried out: it lacks a group and a name and would otherwise fail.
  for (const char* h : {"--help", "-h", "-help"}) {
    ASSERT_TRUE(s.run({h, "set"})) << h;
    EXPECT_EQ(s.out, kUsage);
  }
  EXPECT_EQ(s.err, "");
}

TEST(Secret, RefusesBadActionsGroupsAndNamesWithoutTouchingTheStore) {
  // Groups are matched with their case, so "LLM" is refused. Names are refused for capitals and
  // hyphens, a double underscore, a leading underscore or being blank; " " is trimmed first, which
  // is why the message quotes an empty name.
  const std::pair<Strings, std::string> cases[] = {
      {{"frob"}, "tessarune secret: unknown action \"frob\"; it is set, get, list or remove"},
      {{"--nope", "list"}, "flag provided but not defined: -nope"},
      {{"--config-root"}, "flag needs an argument: -config-root"},
      {{"set"}, "tessarune secret: a group and a name are required (llm or mcp, then the entity)"},
      {{"get", "llm"}, "tessarune secret: a group and a name are required (llm or mcp, then the entity)"},
      {{"get", "LLM", "deepseek"}, "tessarune secret: the group must be llm or mcp, not \"LLM\""},
      // Checked before anything is read: the input here cannot be read.
      {{"set", "llm", "Deep-Seek"}, "tessarune secret: \"Deep-Seek\" is not a usable name for the llm group"},
      {{"set", "mcp", "a__b"}, "tessarune secret: \"a__b\" is not a usable name for the mcp group"},
      {{"set", "mcp", " "}, "tessarune secret: \"\" is not a usable name for the mcp group"},
      {{"remove"}, "tessarune secret remove: a group is required (llm or mcp)"},
      {{"remove", "keys"}, "tessarune secret remove: the group must be llm or mcp, not \"keys\""},
      {{"remove", "llm", "_x"}, "tessarune secret remove: \"_x\" is not a usable name for the llm group"},
  };
  for (const auto& [args, want] : cases) {
    // A new object per row starts the store's call counter at zero, so one row can't hide a call
    // made by another.
    Secrets s;
    EXPECT_EQ(s.failure(args), want) << ::testing::PrintToString(args);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.store->calls, 0);
  }
}

TEST(Secret, SetStoresTheTrimmedInputAndSaysWhatIsInForce) {
  Secrets s;
  // The group and the name are trimmed as well as the value, so the entry is llm:deepseek without
  // spaces.
  ASSERT_TRUE(s.run({"set", " llm ", "deepseek "}, "  sk-first \n"));
  EXPECT_EQ(s.store->entries["llm:deepseek"], "sk-first");
  EXPECT_EQ(s.out, "stored llm:deepseek\nin force: keyring:llm:deepseek\n");

  // The name need not be declared anywhere.
  ASSERT_TRUE(s.run({"set", "mcp", "some_server"}, "tok\n"));
  EXPECT_EQ(s.store->entries["mcp:some_server"], "tok");
  EXPECT_EQ(s.out, "stored mcp:some_server\nin force: keyring:mcp:some_server\n");

  // From here the variable shadows the entry. The command must still write the new value, and must
  // say that it is not the one in force.
  s.env.set("LLM_DEEPSEEK_API_KEY", "from-env");
  ASSERT_TRUE(s.run({"set", "llm", "deepseek"}, "sk-second"));
  EXPECT_EQ(s.store->entries["llm:deepseek"], "sk-second");
  EXPECT_EQ(s.out,
            "stored llm:deepseek\n"
            "in force: env:LLM_DEEPSEEK_API_KEY\n"
            "the environment variable LLM_DEEPSEEK_API_KEY wins; the stored key is not in effect\n");
}

TEST(Secret, SetFailsOnAnEmptyOrUnreadableValueAndOnARefusal) {
  Secrets s;
  // White space only is empty after trimming, and an empty value is an error rather than a way to
  // clear the entry.
  EXPECT_EQ(s.failure({"set", "llm", "deepseek"}, " \n\t"), "tessarune secret set: the value is empty");
  // No input is given, so the read itself fails. Only the start is compared, because the rest is
  // the system's own wording.
  EXPECT_TRUE(s.failure({"set", "llm", "deepseek"})
                  .starts_with("tessarune secret set: read the value: read standard input: "))
      << s.failure({"set", "llm", "deepseek"});
  EXPECT_TRUE(s.store->entries.empty());
  // The injected failure stays set for later calls. It comes after the check that neither failed
  // attempt above left an entry behind.
  s.store->failure = Error("the keyring is locked");
  EXPECT_EQ(s.failure({"set", "llm", "deepseek"}, "sk"),
            "tessarune secret set: the keyring refused the value: the keyring is locked");
  EXPECT_EQ(s.out, "");
}

TEST(Secret, GetResolvesAsTheConfigurationDoes) {
  // Rows that expect success leave out the last member, which is then empty; the loop below uses
  // that to choose its branch.
  struct Case {
    std::optional<std::string> var;  // LLM_DEEPSEEK_API_KEY
    std::optional<std::string> stored;
    std::string out;      // on success
    std::string failure;  // else
  };
  const std::string none =
      "tessarune secret get: there is no key for deepseek: neither LLM_DEEPSEEK_API_KEY nor the keyring "
      "entry "
      "llm:deepseek holds one";
  Secrets s;
  const std::string keyFile = s.dir.write("key.txt", "  from-file\n");
  // The variable is looked at first and trimmed: " from-env " beats the keyring. An @file: value
  // is replaced by the file's trimmed content, and a reference that can't be read is an error of
  // its own, not a reason to try the keyring.
  const Case cases[] = {
      {std::nullopt, "from-keyring", "from-keyring\n"},
      {" from-env ", "from-keyring", "from-env\n"},
      {"@file:" + keyFile, std::nullopt, "from-file\n"},
      {std::nullopt, std::nullopt, "", none},
      // A variable that is set but blank hides the keyring entry: there is no key.
      {"  ", "from-keyring", "", none},
      {"@file:", std::nullopt, "",
       "tessarune secret get: read secret file: LLM_DEEPSEEK_API_KEY is missing a path"},
      {"@file:" + (s.dir / "missing"), std::nullopt, "",
       "tessarune secret get: read secret file: open " + (s.dir / "missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    c.var ? s.env.set("LLM_DEEPSEEK_API_KEY", *c.var) : s.env.unset("LLM_DEEPSEEK_API_KEY");
    // The store outlives the row, so an entry from the row before has to be cleared or the rows
    // without a stored key would find it.
    s.store->entries.clear();
    if (c.stored) s.store->entries["llm:deepseek"] = *c.stored;
    auto r = s.run({"get", "llm", "deepseek"});
    // Names both sources in a failure message, since several rows differ in just one of them.
    const std::string where = c.var.value_or("<unset>") + " / " + c.stored.value_or("<none>");
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      EXPECT_EQ(s.out, c.out) << where;
    } else {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().message(), c.failure) << where;
      EXPECT_EQ(s.out, "") << where;
    }
  }

  // A keyring that fails is one without a key.
  s.env.unset("LLM_DEEPSEEK_API_KEY");
  // The failure remains in place for the MCP check that follows, which shows that a key in the
  // environment is enough even while the store fails.
  s.store->failure = Error("the keyring is not available");
  EXPECT_EQ(s.failure({"get", "llm", "deepseek"}), none);
  s.env.set("MCP_GITHUB_TOKEN", "ghp");
  ASSERT_TRUE(s.run({"get", "mcp", "github"}));
  EXPECT_EQ(s.out, "ghp\n");
}

TEST(Secret, ListShowsEveryDeclaredEntityAndWhereItsKeyComesFrom) {
  Secrets s;
  // llm:undeclared is there to show that the listing follows the configuration and not the content
  // of the store.
  s.store->entries = {{"llm:deepseek", "a"}, {"mcp:fetch", "b"}, {"llm:undeclared", "c"}};
  const std::string keyFile = s.dir.write("acme.key", "k");
  // The spaces around the path in the @file: reference must be trimmed, as the expected text shows
  // the bare path.
  s.env.set("MCP_FETCH_TOKEN", "tok").set("LLM_ACME_API_KEY", "@file: " + keyFile + " ");
  // The extra line about the variable appears only where it hides something. Both names have their
  // variable set, but acme has no stored key, so only fetch gets the line.
  const std::string text =
      "Providers\n"
      "  acme                 not set  in force: file:" +
      keyFile +
      "\n"
      "  deepseek             stored   in force: keyring:llm:deepseek\n"
      "MCP servers\n"
      "  fetch                stored   in force: env:MCP_FETCH_TOKEN\n"
      "                       the environment variable MCP_FETCH_TOKEN wins; the stored key is not in "
      "effect\n"
      "  github               not set  in force: none\n";
  ASSERT_TRUE(s.runOnTree({"list"}));
  EXPECT_EQ(s.out, text);
  // A flag after the action is not read.
  ASSERT_TRUE(s.runOnTree({"list", "--json"}));
  EXPECT_EQ(s.out, text);

  ASSERT_TRUE(s.runOnTree({"--json", "list"}));
  // "shadowed" needs both a stored entry and a variable that wins: true for fetch, false for acme,
  // which has no entry, and false for deepseek, which has no variable. The whole text is compared,
  // so the order of members and the indentation count as well.
  EXPECT_EQ(s.out, R"({
  "groups": [
    {
      "id": "llm",
      "label": "Providers",
      "items": [
        {
          "name": "acme",
          "stored": false,
          "effective": "file:)" +
                       keyFile + R"(",
          "shadowed": false,
          "envVar": "LLM_ACME_API_KEY"
        },
        {
          "name": "deepseek",
          "stored": true,
          "effective": "keyring:llm:deepseek",
          "shadowed": false,
          "envVar": "LLM_DEEPSEEK_API_KEY"
        }
      ]
    },
    {
      "id": "mcp",
      "label": "MCP servers",
      "items": [
        {
          "name": "fetch",
          "stored": true,
          "effective": "env:MCP_FETCH_TOKEN",
          "shadowed": true,
          "envVar": "MCP_FETCH_TOKEN"
        },
        {
          "name": "github",
          "stored": false,
          "effective": "none",
          "shadowed": false,
          "envVar": "MCP_GITHUB_TOKEN"
        }
      ]
    }
  ]
}
)");
  // The stored value of deepseek is looked for with its quotes, because the bare letter occurs
  // throughout the output.
  EXPECT_EQ(s.out.find("\"a\""), std::string::npos);
}

TEST(Secret, ListOfAGroupWithoutEntities) {
  Secrets s;
  // Writes a second configuration root with one provider and no mcps directory, so the missing
  // directory has to read as an empty group.
  s.provider("only-llm", "zeta");
  ASSERT_TRUE(s.run({"--config-root", s.dir / "only-llm", "list"}));
  EXPECT_EQ(s.out, "Providers\n  zeta                 not set  in force: none\nMCP servers\n  (none)\n");
  ASSERT_TRUE(s.run({"--config-root", s.dir / "only-llm", "--json", "list"}));
  // Text output says "(none)", while JSON keeps the group with an empty array.
  EXPECT_NE(s.out.find("\"label\": \"MCP servers\",\n      \"items\": []\n"), std::string::npos) << s.out;
}

TEST(Secret, TheNewerFlagNameWinsWhenBothAreGiven) {
  Secrets s;
  s.provider("other", "zeta");
  const std::string other = s.dir / "other";
  // Each root has its own first provider, so the first line tells which flag was followed: acme
  // for the tree's configs, zeta for the other. A blank --config-root counts as not given, so the
  // third row falls through to the trimmed --config-dir.
  const std::pair<Strings, std::string> cases[] = {
      {{"--config-dir", other, "list"}, "zeta"},
      {{"--config-root", s.configs(), "--config-dir", other, "list"}, "acme"},
      {{"--config-root", " ", "--config-dir", " " + other + " ", "list"}, "zeta"},
      {{"--config-dir", other, "--project-root", s.dir / "p", "list"}, "zeta"},
  };
  for (const auto& [args, first] : cases) {
    ASSERT_TRUE(s.run(args)) << ::testing::PrintToString(args);
    // The space after the name keeps a longer name with the same beginning from matching.
    EXPECT_TRUE(s.out.starts_with("Providers\n  " + first + " ")) << s.out;
  }
}

TEST(Secret, ListFailsWhenTheTreeDoesNotRead) {
  Secrets s;
  // The unclosed bracket makes one file invalid YAML beside the good ones. The whole listing must
  // fail then, not skip that provider.
  s.dir.write("configs/llm/broken.yaml", "type: [\n");
  // The command runs twice on failure, once for the test of success and once for the message;
  // listing changes nothing, so both runs end alike.
  const std::string got = s.runOnTree({"list"}) ? "<no error>" : s.runOnTree({"list"}).error().message();
  EXPECT_TRUE(got.starts_with("tessarune secret: read the configuration: ")) << got;
  EXPECT_EQ(s.out, "");
}

TEST(Secret, RemoveOneEntry) {
  Secrets s;
  s.store->entries = {{"llm:deepseek", "a"}};
  ASSERT_TRUE(s.run({"remove", "llm", " deepseek"}));
  EXPECT_EQ(s.out, "removed llm:deepseek\n");
  EXPECT_TRUE(s.store->entries.empty());
  // Nothing was stored for github, and that is reported as a success.
  ASSERT_TRUE(s.run({"remove", "mcp", "github"}));
  EXPECT_EQ(s.out, "there was no mcp:github\n");

  // The entry is already gone at this point, yet a failing store must give an error and not "there
  // was no llm:deepseek", which would claim knowledge the command doesn't have.
  s.store->failure = Error("the keyring is locked");
  EXPECT_EQ(s.failure({"remove", "llm", "deepseek"}),
            "tessarune secret remove: the keyring refused the deletion: the keyring is locked");
  EXPECT_EQ(s.out, "");
}

TEST(Secret, RemoveAGroupRemovesTheDeclaredEntitiesOnly) {
  Secrets s;
  // Of the three llm entries only acme and deepseek are declared in the tree, so the count is 2
  // and llm:undeclared stays, as does the entry of the other group.
  s.store->entries = {{"llm:acme", "a"}, {"llm:deepseek", "b"}, {"llm:undeclared", "c"}, {"mcp:fetch", "d"}};
  ASSERT_TRUE(s.runOnTree({"remove", "llm"}));
  EXPECT_EQ(s.out, "removed 2 llm secret(s)\n");
  EXPECT_EQ(s.store->entries,
            (std::map<std::string, std::string, std::less<>>{{"llm:undeclared", "c"}, {"mcp:fetch", "d"}}));
  // A second run finds the same declared names without entries; it succeeds and counts 0.
  ASSERT_TRUE(s.runOnTree({"remove", "llm"}));
  EXPECT_EQ(s.out, "removed 0 llm secret(s)\n");
  ASSERT_TRUE(s.runOnTree({"remove", "mcp"}));
  // Two servers are declared but only fetch had an entry: the count is of entries removed, not of
  // names tried.
  EXPECT_EQ(s.out, "removed 1 mcp secret(s)\n");

  // With a failing store the group removal must stop with the error and print no count.
  s.store->failure = Error("the keyring is locked");
  auto r = s.runOnTree({"remove", "mcp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tessarune secret remove: the keyring refused the deletion: the keyring is locked");
  EXPECT_EQ(s.out, "");
}

}  // namespace
}  // namespace tessarune::cmd
