// Slash commands: the list the front end offers, and what a message naming one becomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/commands.h"
#include "api/errors.h"
#include "api/run_input.h"
#include "base/text.h"
#include "config_tree.h"

namespace tessarune::api {
namespace {

using ::testing::HasSubstr;

// Checks how slash commands expand, what the command list route answers and how run requests
// decode, mostly as tables of input and expected result walked in a loop. The constants spell out
// prompt templates a second time, so a new wording in the product has to be copied here as well.
// Expansion and the run input helpers are called directly as functions; the list test alone asks a
// running server over HTTP. SCOPED_TRACE names the row at fault when a table check fails.
constexpr std::string_view kSkill =
    "Use the `{{name}}` skill for this task. Read its instructions with the skill tool first, then follow "
    "them.";
constexpr std::string_view kTest =
    "Run the tests relevant to the current change. Do not fix anything unless asked.";
constexpr std::string_view kReview =
    "Review the current working tree changes. Focus on correctness, error handling, and regressions. Read "
    "the "
    "files you need before judging.";

// Replaces the name placeholder and nothing else. An empty name leaves a pair of empty backticks,
// which is what a bare "/skill" is expected to produce.
std::string with(std::string_view line, std::string_view name) {
  return text::replace_all(line, "{{name}}", name);
}

TEST(Commands, AMessageExpandsIntoItsTemplateOrStaysAsItIs) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The command word matches in any letter case, but must open the message and end at whitespace
  // or at the end of the text, so " /test" and "/test,now" stay as typed. Arguments lose their
  // outer whitespace and keep the inner: "/TEST  a.cc \n b.cc " becomes the test template, a
  // newline, then "a.cc \n b.cc". For "/skill" the first word is the name and the rest is the
  // task.
  const std::vector<Case> cases = {
      {"/Review src", std::string(kReview) + "\nsrc"},
      {"/review", std::string(kReview)},
      {"/test", std::string(kTest)},
      {"/TEST  a.cc \n b.cc ", std::string(kTest) + "\na.cc \n b.cc"},
      {"/test\n\nline one\nline two", std::string(kTest) + "\nline one\nline two"},
      {"/skill pdf write it up", with(kSkill, "pdf") + "\nwrite it up"},
      {"/skill pdf", with(kSkill, "pdf")},
      {"/skill", with(kSkill, "")},
      {"/skill\tpdf\t more words ", with(kSkill, "pdf") + "\nmore words"},
      {"/nosuch x", "/nosuch x"},
      {"hello /test", "hello /test"},
      {" /test", " /test"},
      {"/test,now", "/test,now"},
      {"/", "/"},
      {"/te st", "/te st"},
      {"/fix it",
       "Find the root cause of the following problem, fix it with the smallest change, and verify with "
       "the relevant test.\nit"},
      {"/explain x.h",
       "Explain how the following code works, including the invariants it relies on and the parts "
       "that are easy to break.\nx.h"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const auto got = expandCommand(k.text);
    // Stops the test here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k.want);
  }
}

TEST(Commands, ActionCommandsCannotRunFromAMessage) {
  // These names are known commands, so they give an error, unlike "/nosuch x", which passes
  // through as plain text. The trailing argument makes no difference.
  for (const std::string_view name : {"new", "stop", "attach", "settings", "agents", "mcps", "compact"}) {
    SCOPED_TRACE(name);
    const auto got = expandCommand("/" + std::string(name) + " anything");
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrCommandNotRunnable));
    EXPECT_EQ(got.error().message(), "command is not runnable from a message: /" + std::string(name));
  }
  // The message carries the lower-case name, not the spelling the user typed.
  EXPECT_EQ(expandCommand("/NEW").error().message(), "command is not runnable from a message: /new");
}

TEST(Commands, TemplatesFillNameAndArguments) {
  struct Case {
    std::string templ, args, name, want;
  };
  // With empty arguments a line holding just the placeholder disappears, while a line with other
  // text stays. In the third row the middle line goes, " first" loses its leading space, and
  // "first\nlast n" remains. Repeated placeholders are each filled: name "2" and arguments "1"
  // give "22\n11".
  const std::vector<Case> cases = {
      {"a {{name}} b\n{{args}}", "x y", "n", "a n b\nx y"},
      {"a {{name}} b\n{{args}}", "", "n", "a n b"},
      {"{{args}} first\n  {{args}}  \nlast {{name}}", "", "n", "first\nlast n"},
      {"{{name}}{{name}}\n{{args}}{{args}}", "1", "2", "22\n11"},
      {"  {{args}}\n", "", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.templ);
    EXPECT_EQ(expandCommandTemplate(k.templ, k.args, k.name), k.want);
  }
}

TEST(Commands, TheListShowsEveryCommandInOrderWithoutTemplates) {
  testing::ApiServer server;
  const testing::JsonAnswer a = testing::call(server, "GET", "/v2/commands");
  ASSERT_EQ(a.status, 200);
  const json::Ordered& list = a.body["commands"];
  // Must be an ASSERT: entries 0, 4 and 7 are indexed below.
  ASSERT_EQ(list.size(), 12u);
  // Action commands carry an action key and prompt commands do not; argumentHint is absent, not
  // empty, where a command has none.
  EXPECT_EQ(list[0], (json::Ordered{{"name", "new"},
                                    {"description", "Start a new thread"},
                                    {"kind", "action"},
                                    {"action", "new_thread"}}));
  EXPECT_EQ(list[4], (json::Ordered{{"name", "agents"},
                                    {"description", "Switch the active agent"},
                                    {"kind", "action"},
                                    {"action", "open_agents"},
                                    {"argumentHint", "[agent]"}}));
  EXPECT_EQ(list[7], (json::Ordered{{"name", "skill"},
                                    {"description", "Use a named skill for this task"},
                                    {"kind", "prompt"},
                                    {"argumentHint", "<skill> [task]"}}));
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"new", "stop", "attach", "settings", "agents", "mcps", "compact",
                                             "skill", "review", "test", "explain", "fix"}));
  // Searches the raw answer, so a template with a placeholder leaking into any field of any entry
  // fails, not just in the three compared above.
  EXPECT_THAT(a.text, ::testing::Not(HasSubstr("{{")));
}

TEST(RunInput, RunIDsAClientMayChoose) {
  // The length limit is inclusive: 128 characters pass and 129 fail. A trailing newline is not
  // forgiven, and "%2e" is refused for its percent sign, not decoded to a dot.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"run-1", true},
      {"A.b_c:d-9", true},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {"", false},
      {"a b", false},
      {"../x", false},
      {"a/b", false},
      {"run\n", false},
      {"é", false},
      {"%2e", false},
  };
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(validRunID(id), valid);
  }
}

TEST(RunInput, WhatCountsAsAnAttachRequest) {
  const auto input = [](std::string body) { return decodeRunInput(body).value(); };
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"threadId":"t","runId":"r"})", true},
      {R"({"threadId":"t","runId":"r","query":" \u00a0\n"})", true},
      {R"({"threadId":"t","runId":"\u3000"})", false},
      {R"({"threadId":"t","runId":"r","query":"hi"})", false},
      {R"({"threadId":"t","runId":"r","messages":[{"role":"user","content":""}]})", false},
      {R"({"threadId":"t","runId":"r","resume":[{"interruptId":"i"}]})", false},
      {R"({"threadId":"t","runId":"r","attachments":[{"path":"a"}]})", false},
      {R"({"threadId":"t","runId":"r","messages":[],"resume":null})", true},
  };
  for (const auto& [body, attach] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(isAttachRequest(input(body)), attach);
  }
}

TEST(RunInput, DecisionsAndBodiesThatDoNotDecode) {
  // A null payload and a missing one both decode to a refusal with no reason, so a call is not
  // approved by omission.
  const auto in = decodeRunInput(
      R"({"threadId":"t","resume":[{"interruptId":"a","payload":{"approved":true,"reason":"ok"}},)"
      R"({"interruptId":"b","payload":null},{"interruptId":"c"}]})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->resume,
            (std::vector<run::ApprovalDecision>{{"a", true, "ok"}, {"b", false, ""}, {"c", false, ""}}));
  // All but "nope" are valid JSON of the wrong shape, such as a string where approved needs a
  // boolean; they must fail, not fall back to defaults.
  for (const std::string body : {"[]", R"({"resume":{}})", R"({"resume":[{"payload":{"approved":"yes"}}]})",
                                 R"({"attachments":[{"path":3}]})", R"({"messages":[7]})", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeRunInput(body));
  }
}

TEST(RunInput, TheLastUserMessageWithText) {
  const auto text_of = [](std::string messages) {
    return lastUserText(decodeRunInput(R"({"messages":)" + messages + "}").value().messages);
  };
  // A blank user message is passed over for an earlier one with text. Text parts are joined
  // without a separator and trimmed only at the outer ends, so "a " and " b" give "a  b". The role
  // is case-sensitive, and numeric content decodes but yields no text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"role":"user","content":" first "},{"role":"assistant","content":"no"}])", "first"},
      {R"([{"role":"user","content":"old"},{"role":"user","content":" \t"}])", "old"},
      {R"([{"role":"user","content":[{"type":"text","text":"a "},{"type":"image_url","text":"x"},{"type":"text","text":" b"}]}])",
       "a  b"},
      {R"([{"role":"User","content":"case"}])", ""},
      {R"([{"role":"user","content":7}])", ""},
      {R"([])", ""},
  };
  for (const auto& [messages, want] : cases) {
    SCOPED_TRACE(messages);
    EXPECT_EQ(text_of(messages), want);
  }
}

}  // namespace
}  // namespace tessarune::api
