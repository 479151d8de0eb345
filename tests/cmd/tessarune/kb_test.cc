// tessarune kb as a terminal runs it: real processes over a Markdown corpus, embedded through the
// fake OpenAI-compatible server.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "cmd/tessarune/kb.h"
#include "program.h"
#include "support/fake_openai.h"
#include "support/temp_dir.h"

namespace tessarune::cmd {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::embeddings_reply;
using tessarune::testing::FakeOpenAI;
using tessarune::testing::FakeReply;
using tessarune::testing::TempDir;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using testing::EnvChanges;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ProgramSpec;
using testing::RunProgram;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

// The text of the error for a bare kb, which goes to standard error with status 1.
const std::string kShortUsage =
    "usage: tessarune kb index [--config-root <path>] [files...] | tessarune kb status";
// The full help, printed on standard output with status 0. It lists search and --json, which the
// short form leaves out.
const std::string kUsage =
    "usage: tessarune kb index [--config-root <path>] [--json] [files...] | tessarune kb search "
    "[--config-root <path>] <query> | tessarune kb status [--config-root <path>] [--json]\n";

// The err attribute of the one "tessarune kb failed" line; "" when there is none.
std::string failure(const process::Output& got) {
  // For a log line that ends in err=--config-root needs a path, the result is the text after err=
  // up to the end of the line.
  const std::string marker = "[Error] tessarune kb failed err=";
  const size_t at = got.err.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = got.err.find('\n', at);
  // If the line has no newline, end is npos, and substr then takes everything that is left.
  return got.err.substr(at + marker.size(), end - at - marker.size());
}

TEST(KbCommand, UsageAndArgumentErrors) {
  struct Case {
    Strings args;
    int status;
    std::string out;
    std::string err;  // the failure; none when empty
  };
  // Help in the place of the subcommand wins over what follows it. Subcommands are matched
  // exactly, so Index with a tab is unknown and is quoted with its escape. A flag right after
  // --config-root is not taken as its path, so --json there is reported as a missing value, and
  // search with only a flag counts as having no query.
  const Case cases[] = {
      {{"kb"}, 1, "", kShortUsage},
      {{"kb", "help"}, 0, kUsage, ""},
      {{"kb", "-h"}, 0, kUsage, ""},
      {{"kb", "--help", "index"}, 0, kUsage, ""},
      {{"kb", "list"}, 1, "", "unknown subcommand \"list\"; want index or status"},
      {{"kb", "Index\t"}, 1, "", "unknown subcommand \"Index\\t\"; want index or status"},
      {{"kb", "index", "--config-root"}, 1, "", "--config-root needs a path"},
      {{"kb", "index", "--config-root", "--json"}, 1, "", "--config-root needs a path"},
      {{"kb", "status", "--json", "--config-dir"}, 1, "", "--config-dir needs a path"},
      {{"kb", "search", "--json"}, 1, "", "usage: tessarune kb search <query>"},
      {{"kb", "search"}, 1, "", "usage: tessarune kb search <query>"},
  };
  for (const Case& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    const process::Output got = RunProgram(c.args);
    EXPECT_EQ(got.status.code, c.status) << where << ": " << got.err;
    EXPECT_EQ(got.out, c.out) << where;
    EXPECT_EQ(failure(got), c.err) << where;
    // An empty failure could also mean that the marker was not found, so a successful row must
    // leave standard error entirely empty.
    if (c.err.empty()) {
      EXPECT_EQ(got.err, "") << where;
    }
  }
}

TEST(KbCommand, SplitConfigRootFlag) {
  struct Case {
    Strings args;
    Strings rest;
    std::string root;
  };
  // The flag is taken out wherever it stands and the other arguments keep their order. With both
  // --config-dir=/d and --config-root=/c the root is /c. An empty value after = is accepted and
  // gives an empty root. A single dash or a longer name such as --config-rootx does not match and
  // stays among the arguments.
  const Case cases[] = {
      {{"a", "--config-root", "/c", "b"}, {"a", "b"}, "/c"},
      {{"--config-dir=/d", "--config-root=/c"}, {}, "/c"},
      {{"--config-root=", "x"}, {"x"}, ""},
      {{"-config-root", "/c", "--config-rootx"}, {"-config-root", "/c", "--config-rootx"}, ""},
  };
  for (const Case& c : cases) {
    auto got = splitConfigRootFlag(c.args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->args, c.rest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->configRoot, c.root) << ::testing::PrintToString(c.args);
  }
}

// A configuration tree whose knowledge base embeds through the fake server, and a project with a
// corpus of two documents; the program runs in the project.
class KbTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("configs/agents/main.md", "---\nmodel: local/chat\n---\nYou help.\n");
    // The embedding model declares 3 dimensions, which is why the vectors pushed to the fake have
    // three numbers each.
    tmp.write("configs/llm/local.yaml", "type: openai_compat\nbase_url: " + fake.base_url() +
                                            "\nmodels:\n  - id: chat\n    context_window: 64000\n"
                                            "  - id: embed\n    kind: embedding\n    dimensions: 3\n");
    // The relative corpus_dir resolves against the project the program runs in, not against the
    // configuration tree; header() expects project/docs.
    tmp.write("configs/tools/kb.yaml", "corpus_dir: docs\nmodel: local/embed\n");
    tmp.write("project/docs/release.md",
              "# Release notes\n\n> The release process, step by step.\n\n## Tagging\n\nTag the commit.\n\n"
              "## Publishing\n\nPush the tag. See [setup](setup.md).\n");
    // Has no second-level heading, so status counts 0 sections for it.
    tmp.write("project/docs/setup.md", "# setup.md\n\n> Install the tools first.\n");
  }

  // The roots and the log level are given no value, so settings of the surrounding shell do not
  // reach the program. The key is for the provider local.
  EnvChanges env() const {
    return {{"TESSARUNE_ROOT", tmp / "root"},
            {"LLM_LOCAL_API_KEY", "k"},
            {"TESSARUNE_CONFIG_ROOT", {}},
            {"TESSARUNE_CONFIG_DIR", {}},
            {"TESSARUNE_DEFAULT_PROJECT_ROOT", {}},
            {"PROJECT_ROOT", {}},
            {"TESSARUNE_LOG_LEVEL", {}}};
  }
  process::Spec spec(Strings args) const {
    args.insert(args.begin(), "kb");
    // The flag is appended after the arguments, so kb({"search", "release"}) runs kb search
    // release --config-root with the path. This works because the flag is found at any position.
    args.insert(args.end(), {"--config-root", tmp / "configs"});
    return ProgramSpec(args, env(), tmp / "project");
  }
  // Uses EXPECT, since a fatal assertion needs a function that returns void; if the program cannot
  // be run, the failure is recorded and an empty Output is returned.
  process::Output kb(Strings args) const {
    auto got = process::run(Context(), spec(std::move(args)));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : process::Output{};
  }
  // The three lines that index writes first, in both forms.
  std::string header() const {
    return "corpus_dir: " + tmp / "project/docs" + "\nindex:  " + store + "\nmodel:  local/embed\n\n";
  }
  // What the index holds: its catalog and its sidecar (the lock files record their holders).
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"catalog.md", "sidecar.bin"}) {
      // A file that does not exist gets no entry, so comparing two of these maps also notices a
      // file that appeared or vanished.
      if (fs::exists(store + "/" + f)) out[f] = fs::read_file(store + "/" + f).value();
    }
    return out;
  }
  // An index run whose embedding request the fake holds back for a minute, started and seen to
  // have reached the fake (so it holds the run lock).
  std::unique_ptr<process::Child> slowIndex() {
    // Counted before the start, so that requests from earlier runs in the same test are not
    // mistaken for this one.
    const size_t before = fake.requests().size();
    // Two vectors, because the callers leave two documents to embed.
    FakeReply slow = embeddings_reply({{1, 0, 0}, {0, 1, 0}});
    slow.delay = 60s;
    fake.push(slow);
    auto child = process::Child::start(spec({"index"}));
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return nullptr;
    // Polls until the count grows. If the child ends first, the loop gives up with a null pointer,
    // which callers must check.
    while (fake.requests().size() == before) {
      EXPECT_FALSE((*child)->try_wait()) << "the run ended before its embedding request arrived";
      if ((*child)->try_wait()) return nullptr;
      ::usleep(2000);
    }
    return std::move(*child);
  }

  TempDir tmp;
  FakeOpenAI fake;
  // Its initializer reads tmp, so it has to stay declared after it.
  const std::string store = tmp / "root/state/kb/default";
};

TEST_F(KbTree, TheKnowledgeBaseOff) {
  // Leaving out corpus_dir is what switches the knowledge base off; the embedding model is still
  // configured.
  tmp.write("configs/tools/kb.yaml", "model: local/embed\n");
  // The chat model loses its context_window here, which produces the notice that the index run is
  // expected to log.
  tmp.write("configs/llm/local.yaml", "type: openai_compat\nbase_url: " + fake.base_url() +
                                          "\nmodels:\n  - id: chat\n  - id: embed\n    kind: embedding\n");
  // With the knowledge base off, status prints the same plain sentence even when JSON was asked
  // for, and it counts as success.
  for (const Strings& args : {Strings{"status"}, Strings{"status", "--json"}}) {
    const auto got = kb(args);
    EXPECT_EQ(got.status.code, 0) << got.err;
    EXPECT_EQ(got.out, "knowledge base is off (kb.corpus_dir is not set)\n");
  }
  // Index and search fail in the state that status merely reports, each with a message of its own.
  const auto index = kb({"index"});
  EXPECT_EQ(index.status.code, 1);
  EXPECT_EQ(failure(index),
            "kb.corpus_dir is not set in tools/kb.yaml; nothing to index (this also means the knowledge base "
            "is off)");
  // index reports the configuration's notices first.
  EXPECT_THAT(index.err,
              HasSubstr("[Info] [kb] config notice notice=\"llm/local.yaml: the model local/chat declares "
                        "no context_window"));
  const auto search = kb({"search", "release"});
  EXPECT_EQ(search.status.code, 1);
  EXPECT_EQ(failure(search), "kb.corpus_dir is not set; the knowledge base is off");
  // None of the runs above may have contacted the embedding server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(KbTree, StatusOfAnIndexNeverBuilt) {
  const auto got = kb({"status"});
  EXPECT_EQ(got.status.code, 0) << got.err;
  // Model and dimension describe the index and not the configuration: local/embed is configured,
  // but an index that was never built shows a dash and 0.
  EXPECT_EQ(got.out, "corpus_dir: " + tmp / "project/docs" + "\nindex:  " + store +
                         "\nmodel:  \u2014\ndim:    0 (none; lexical-only retrieval)\n"
                         "docs:  0, sections: 0, vectors: 0\nrev:   0, extraction rules v2\n\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(KbTree, IndexStatusAndSearchInTextAndJSON) {
  // A single reply with two vectors, one for each document, since both are sent in one request.
  fake.push(embeddings_reply({{1, 0, 0}, {0, 1, 0}}));
  const auto first = kb({"index"});
  ASSERT_EQ(first.status.code, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith(header() + "changed 2 / skipped 0 / removed 0\n"
                                               "files 2, re-embedded 2, unchanged 0, catalog holds 2\n"));
  // The time varies from run to run, so only its form is checked, in seconds or milliseconds, as
  // the last line.
  EXPECT_THAT(first.out, ContainsRegex("\ntook [0-9.]+m?s\n$"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/embeddings");
  EXPECT_THAT(fake.requests()[0].json()["input"][0].get<std::string>(), HasSubstr("Release notes"));

  // No reply is queued for this run, and the request count below must still be 1.
  const auto again = kb({"index"});
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("files 2, re-embedded 0, unchanged 2, catalog holds 2\n"));
  EXPECT_THAT(again.out, ContainsRegex("\n\nnothing changed; no embedding requests were made\n$"));
  EXPECT_EQ(fake.requests().size(), 1u);

  // One named file whose summary changed: re-embedded alone; the JSON comes after the three lines.
  tmp.write("project/docs/setup.md", "# setup.md\n\n> Install the tools first, then the hooks.\n");
  // One vector this time, because only the changed document is sent.
  fake.push(embeddings_reply({{0, 1, 0}}));
  // The file is named relative to the project directory, where the program runs, and not relative
  // to the corpus.
  const auto named = kb({"index", "--json", "docs/setup.md"});
  ASSERT_EQ(named.status.code, 0) << named.err;
  ASSERT_THAT(named.out, StartsWith(header()));
  const std::string body = named.out.substr(header().size());
  // One newline in the body means the whole result is on a single line.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
  // ordered_json keeps the keys in the order written; the plain json type would sort them and hide
  // a change of order.
  const auto result = nlohmann::ordered_json::parse(body);
  Strings keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("Files", "Changed", "Skipped", "Removed", "ReEmbedded", "Unchanged",
                                "Attempts", "Total", "Warnings", "DurationMS"));
  // Files counts what this run was asked to look at, while Total below counts the whole catalog,
  // so they are 1 and 2.
  EXPECT_EQ(result["Files"], 1);
  EXPECT_EQ(result["Changed"], 1);
  EXPECT_EQ(result["ReEmbedded"], 1);
  EXPECT_EQ(result["Total"], 2);
  EXPECT_TRUE(result["Warnings"].is_null());

  const auto outside = kb({"index", "../elsewhere.md"});
  EXPECT_EQ(outside.status.code, 1);
  EXPECT_THAT(failure(outside), HasSubstr("is outside the corpus"));

  const auto status = kb({"status"});
  ASSERT_EQ(status.status.code, 0) << status.err;
  const auto status_json = kb({"status", "--json"});
  ASSERT_EQ(status_json.status.code, 0) << status_json.err;
  const auto st = nlohmann::ordered_json::parse(status_json.out);
  keys.clear();
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(
      keys, ElementsAre("corpus_dir", "index", "model", "dim", "docs", "sections", "vectors", "stale",
                        "truncated", "revision", "index_version", "sources", "splitter_headers_ineffective"));
  EXPECT_EQ(st["corpus_dir"], tmp / "project/docs");
  EXPECT_EQ(st["index"], store);
  EXPECT_EQ(st["model"], "local/embed");
  EXPECT_EQ(st["dim"], 3);
  EXPECT_EQ(st["docs"], 2);
  // Both sections belong to release.md. The vectors are counted per document, so setup.md has one
  // in spite of its 0 sections.
  EXPECT_EQ(st["sections"], 2);
  EXPECT_EQ(st["vectors"], 2);
  EXPECT_EQ(st["sources"], nlohmann::json::array({"release.md (2 sections)", "setup.md (0 sections)"}));
  EXPECT_EQ(st["splitter_headers_ineffective"], false);
  // The revision is read from the JSON and not fixed here; the text form must then show the same
  // number.
  const int64_t rev = st["revision"].get<int64_t>();
  EXPECT_GT(rev, 0);
  EXPECT_EQ(status.out, "corpus_dir: " + tmp / "project/docs" + "\nindex:  " + store +
                            "\nmodel:  local/embed\ndim:    3\ndocs:  2, sections: 2, vectors: 2\nrev:   " +
                            std::to_string(rev) +
                            ", extraction rules v2\n  release.md (2 sections)\n"
                            "  setup.md (0 sections)\n\n");

  // The query gets the vector that release.md was given, while setup.md has {0, 1, 0}, at a right
  // angle to it. The words of the query also occur in release.md alone, so release.md has to come
  // first.
  fake.push(embeddings_reply({{1, 0, 0}}));
  const auto found_json = kb({"search", "--json", "release", "process"});
  ASSERT_EQ(found_json.status.code, 0) << found_json.err;
  const auto hits = nlohmann::ordered_json::parse(found_json.out);
  ASSERT_EQ(hits.size(), 2u) << found_json.out;
  EXPECT_EQ(hits[0]["source"], "release.md");
  EXPECT_EQ(hits[0]["title"], "Release notes");
  EXPECT_EQ(hits[1]["source"], "setup.md");
  // The separate words are joined with a space into one query, and --json is not part of it.
  EXPECT_EQ(fake.requests().back().json()["input"], nlohmann::json::array({"release process"}));

  // The text search is a new process that embeds the query again, so it needs a reply of its own.
  fake.push(embeddings_reply({{1, 0, 0}}));
  const auto found = kb({"search", "release", "process"});
  ASSERT_EQ(found.status.code, 0) << found.err;
  // Takes the scores from the JSON run, so no score is fixed in the test, and the two forms have
  // to agree to four decimals.
  auto score = [&](int i) { return fmt::format("{:.4f}", hits[i]["score"].get<double>()); };
  EXPECT_EQ(found.out, "1. release.md\n   Release notes\n   score " + score(0) +
                           "\n   The release process, step by step.\n"
                           "   sections: Tagging (L5) \u00b7 Publishing (L9)\n   links: setup.md\n\n"
                           "2. setup.md\n   score " +
                           score(1) + "\n   Install the tools first, then the hooks.\n\n");
}

TEST_F(KbTree, ASecondIndexRunFailsWhileTheFirstHoldsTheLock) {
  // A finished index gives the test stored files that the failing run could damage.
  fake.push(embeddings_reply({{1, 0, 0}, {0, 1, 0}}));
  ASSERT_EQ(kb({"index"}).status.code, 0);
  const auto before = stored();
  ASSERT_TRUE(before.contains("catalog.md"));

  // One changed and one new document make two to embed, which matches the two vectors that
  // slowIndex() queues.
  tmp.write("project/docs/setup.md", "# setup.md\n\nChanged, so the runs have work to do.\n");
  tmp.write("project/docs/more.md", "# More\n\nA third document.\n");
  auto first = slowIndex();
  ASSERT_TRUE(first);

  const auto second = kb({"index"});
  EXPECT_EQ(second.status.code, 1);
  // The three header lines are printed before the lock is tried, so they appear even though the
  // run fails.
  EXPECT_EQ(second.out, header());
  EXPECT_THAT(failure(second),
              MatchesRegex("another index run is in progress \\(persist: .*\\.lock\\.run is held by "
                           "another tessarune process .*\\); wait for it to finish, or check "
                           "`tessarune kb status`"));
  EXPECT_EQ(stored(), before);
  // One request came from the finished run and one from the run still waiting; a third could only
  // come from the second command.
  EXPECT_EQ(fake.requests().size(), 2u) << "the second run asked for no embedding";
}

TEST_F(KbTree, SIGTERMDuringASlowEmbeddingReplyEndsTheRun) {
  // No index was built before, so a catalog.md at the end could only have been written by this
  // run.
  auto run = slowIndex();
  ASSERT_TRUE(run);
  run->signal_group(SIGTERM);
  auto status = run->wait(Context());
  ASSERT_TRUE(status);
  // Unlike secret, an index run takes SIGTERM as a cancellation: it exits by itself with status 1
  // and reports the error, where the default action would show as an end by signal.
  EXPECT_TRUE(status->exited()) << status->text();
  EXPECT_EQ(status->code, 1);
  std::string err;
  // The child has already ended, and what it wrote is still in the pipe. An empty chunk marks the
  // end of the stream; a read error also ends the loop.
  for (auto chunk = run->read(process::Child::Pipe::err, Context()); chunk && !chunk->empty();
       chunk = run->read(process::Child::Pipe::err, Context())) {
    err += *chunk;
  }
  EXPECT_THAT(err, HasSubstr("[Error] tessarune kb failed err="));
  EXPECT_THAT(err, HasSubstr("canceled")) << err;
  EXPECT_FALSE(fs::exists(store + "/catalog.md"));
}

}  // namespace
}  // namespace tessarune::cmd
