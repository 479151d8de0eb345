// The secret command as the built program, against a real keyring on a private session bus, and
// on a machine without a session bus.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"
#include "secret_tree.h"
#include "support/keyring_session.h"

namespace tessarune::cmd {
namespace {

using testing::RunProgram;
using Strings = std::vector<std::string>;

// Starts the program as a child process over the inherited tree. What a test changes in env before
// a run has to reach that child, and what one run stores in the keyring is there for the next.
struct KeyringTree : testing::SecretTree {
  // "tessarune secret", the tree's roots, then args.
  process::Output run(const Strings& args, const std::string& input = "") const {
    // The order matters because flags are read only before the action: {"--json", "list"} becomes
    // secret, the root flags, --json, list.
    Strings all = {"secret"};
    for (const std::string& r : roots()) all.push_back(r);
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, {}, input);
  }
};

// Standard error must be empty too, so a stray warning fails a run that otherwise worked.
void ExpectSuccess(const process::Output& got, const std::string& out) {
  EXPECT_EQ(got.status.code, 0) << got.err;
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, "");
}

// A failed run exits with 1 and leaves standard output empty. Only the end of the error line is
// compared, which leaves open what the logger writes before the level.
void ExpectFailure(const process::Output& got, const std::string& err) {
  EXPECT_EQ(got.status.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.ends_with(": [Error] tessarune secret failed err=" + err + "\n")) << got.err;
}

TEST(SecretKeyring, SetGetListAndRemoveThroughTheProgram) {
  // When this is false the test returns at once and none of the checks below run.
  if (!tessarune::testing::InPrivateKeyring()) return;
  KeyringTree t;
  ExpectSuccess(t.run({"set", "llm", "deepseek"}, "sk-real\n"),
                "stored llm:deepseek\nin force: keyring:llm:deepseek\n");
  ExpectSuccess(t.run({"get", "llm", "deepseek"}), "sk-real\n");
  // The value is trimmed on the way in and get adds one newline on the way out, so "  tok \n"
  // comes back as "tok\n".
  ExpectSuccess(t.run({"set", "mcp", "fetch"}, "  tok \n"),
                "stored mcp:fetch\nin force: keyring:mcp:fetch\n");
  ExpectSuccess(t.run({"get", "mcp", "fetch"}), "tok\n");
  // A name that no configuration file declares can still be stored. This entry is also what the
  // group removal at the end must leave alone.
  ExpectSuccess(t.run({"set", "mcp", "undeclared"}, "u"),
                "stored mcp:undeclared\nin force: keyring:mcp:undeclared\n");

  // The environment shadows the stored key, also as a file reference.
  const std::string keyFile = t.dir.write("deepseek.key", "from-file\n");
  t.env.set("LLM_DEEPSEEK_API_KEY", "@file:" + keyFile);
  ExpectSuccess(t.run({"get", "llm", "deepseek"}), "from-file\n");
  // Storing still succeeds while the variable wins, and the report says that the new key has no
  // effect. That "sk-new" really was written shows once the variable is unset below.
  ExpectSuccess(
      t.run({"set", "llm", "deepseek"}, "sk-new"),
      "stored llm:deepseek\nin force: file:" + keyFile +
          "\nthe environment variable LLM_DEEPSEEK_API_KEY wins; the stored key is not in effect\n");
  // The stored column and the source in force are independent: deepseek has a keyring entry but
  // takes its key from the file. The stored mcp:undeclared is missing because only declared
  // entities are listed.
  ExpectSuccess(
      t.run({"list"}),
      "Providers\n"
      "  acme                 not set  in force: none\n"
      "  deepseek             stored   in force: file:" +
          keyFile +
          "\n"
          "                       the environment variable LLM_DEEPSEEK_API_KEY wins; the stored key is not "
          "in effect\n"
          "MCP servers\n"
          "  fetch                stored   in force: keyring:mcp:fetch\n"
          "  github               not set  in force: none\n");
  t.env.unset("LLM_DEEPSEEK_API_KEY");
  ExpectSuccess(t.run({"get", "llm", "deepseek"}), "sk-new\n");
  const process::Output json = t.run({"--json", "list"});
  EXPECT_EQ(json.status.code, 0) << json.err;
  // The fragment spans several lines so that the name, the stored mark and the source are known to
  // belong to one item.
  EXPECT_NE(json.out.find("\"name\": \"deepseek\",\n          \"stored\": true,\n          \"effective\": "
                          "\"keyring:llm:deepseek\""),
            std::string::npos)
      << json.out;
  // A listing must not reveal the key itself, only where it comes from.
  EXPECT_EQ(json.out.find("sk-new"), std::string::npos);

  ExpectSuccess(t.run({"remove", "llm", "deepseek"}), "removed llm:deepseek\n");
  // Removing an absent entry is a success with another message, so the command can be repeated.
  ExpectSuccess(t.run({"remove", "llm", "deepseek"}), "there was no llm:deepseek\n");
  ExpectFailure(
      t.run({"get", "llm", "deepseek"}),
      "tessarune secret get: there is no key for deepseek: neither LLM_DEEPSEEK_API_KEY nor the keyring "
      "entry llm:deepseek holds one");
  // A whole group: the declared servers only.
  ExpectSuccess(t.run({"remove", "mcp"}), "removed 1 mcp secret(s)\n");
  // The count above was 1 because github is declared but had nothing stored. The undeclared entry
  // survives and can still be read.
  ExpectSuccess(t.run({"get", "mcp", "undeclared"}), "u\n");
}

TEST(SecretKeyring, WithoutASessionBusTheKeyringIsNotAvailable) {
  KeyringTree t;
  // Without this address the program can't reach a keyring, even when the machine running the
  // tests has one.
  t.env.unset("DBUS_SESSION_BUS_ADDRESS");
  const std::string unavailable =
      "the keyring is not available: there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  ExpectFailure(t.run({"set", "llm", "deepseek"}, "sk"),
                "tessarune secret set: the keyring refused the value: " + unavailable);
  ExpectFailure(t.run({"remove", "llm", "deepseek"}),
                "tessarune secret remove: the keyring refused the deletion: " + unavailable);
  // Removing a group reports the failure as well, instead of claiming that 0 secrets were removed.
  ExpectFailure(t.run({"remove", "llm"}),
                "tessarune secret remove: the keyring refused the deletion: " + unavailable);
  // Reading is more lenient than writing: get treats the unavailable keyring as one without the
  // entry, so the message is the same as for a missing key.
  ExpectFailure(
      t.run({"get", "llm", "deepseek"}),
      "tessarune secret get: there is no key for deepseek: neither LLM_DEEPSEEK_API_KEY nor the keyring "
      "entry llm:deepseek holds one");
  // The listing also succeeds, with nothing shown as stored.
  ExpectSuccess(t.run({"list"}),
                "Providers\n"
                "  acme                 not set  in force: none\n"
                "  deepseek             not set  in force: none\n"
                "MCP servers\n"
                "  fetch                not set  in force: none\n"
                "  github               not set  in force: none\n");
  t.env.set("LLM_DEEPSEEK_API_KEY", "from-env");
  // A key from the environment works without any keyring.
  ExpectSuccess(t.run({"get", "llm", "deepseek"}), "from-env\n");
}

}  // namespace
}  // namespace tessarune::cmd
