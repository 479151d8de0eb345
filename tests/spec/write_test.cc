/*
 * Runs the service's reads, writes, batches and deletes against a real tree on disk, including
 * races between threads and between processes. A caller reads a file, keeps its revision and hands
 * that back as the base of a write; the write is refused if the disk has moved on, and otherwise
 * returns the new revision and the new configuration. The path is gated and the changed tree is
 * tested before anything is written, so a refusal must leave both the files and the list of marked
 * files as they were. snapshot() and Marks() check those two sides, and refusal() turns an error
 * into one comparable line.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "spec/service.h"
#include "support/log_records.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::agent;
using testing::Tree;
using Strings = std::vector<std::string>;

// Every file of the tree with its content, to show that a refused change left the disk alone. The
// writes' lock file is the service's own and not part of the tree.
std::map<std::string, std::string> snapshot(const Tree& t) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory
  // iterator used.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.root())) {
    // The lock file may appear between two snapshots even when the write is refused, so counting
    // it would report a change that is none.
    if (e.is_regular_file() && e.path() != t.at(".lock.write")) {
      out[e.path().string()] = fs::read_file(e.path().string()).value();
    }
  }
  return out;
}

// An error of another type gets a prefix that no expected text has, so it cannot pass for a
// refusal, and the failed comparison still shows its message.
std::string refusal(const Error& e) {
  const WriteError* w = as<WriteError>(e);
  return w == nullptr ? "not a refusal: " + e.message() : w->Kind + " | " + w->Rel + " | " + w->Message;
}

TEST(Gates, ReadAndWriteGates) {
  struct Case {
    const char* path;
    const char* read;   // the read gate's refusal, "" when it admits the path
    const char* write;  // the write gate's, when it differs from the read gate's
  };
  // The gates take only a path and no root, so they judge its form and none of these files has to
  // exist. In this table they differ for one row alone: a server file may be read but not written.
  const Case cases[] = {
      {"agents/main.md", "", ""},
      {"skills/my_tool/SKILL.md", "", ""},
      {"llm/acme.yaml", "", ""},
      {"tools/http.yaml", "", ""},
      {"server/config.yaml", "",
       "section \"server\" is not editable: it is not hot-reloaded, so changes would need "
       "a restart"},
      {"  ", "path is empty", ""},
      {"/agents/main.md", "path must be relative to the config directory", ""},
      {"agents/../x.md", "path must not contain \"..\"", ""},
      {"agents", "path must name a file inside a config section, like agents/main.md", ""},
      {"policy/x.yaml",
       "unknown config section \"policy\"; known sections are llm, agents, server, tools, mcps, skills", ""},
      {"agents/sub/x.md", "agents/ holds <name>.md", ""},
      {"skills/x.md", "skills/ holds <name>/SKILL.md", ""},
      {"agents/.hidden.md", "file name must not start with a dot", ""},
      {"skills/My Tool/SKILL.md",
       "the skill name is its folder name and must match ^[a-z0-9]+([_-][a-z0-9]+)*$", ""},
      {"skills/tool/README.md", "skills/ accepts <name>/SKILL.md", ""},
      {"mcps/Time.yaml",
       "mcps/ accepts <server>.yaml, and the server name must match ^[a-z0-9]+(_[a-z0-9]+)*$", ""},
      {"mcps/time.yml",
       "mcps/ accepts <server>.yaml, and the server name must match ^[a-z0-9]+(_[a-z0-9]+)*$", ""},
      {"tools/search.yaml",
       "tools/ accepts one file per tool: config.yaml, filesystem.yaml, http.yaml, kb.yaml, web_search.yaml, "
       "wikipedia.yaml; other files here are rejected at load time",
       ""},
      // A file these sections would never load again is refused at the gate.
      {"agents/notes.txt", "agents/ accepts <id>.md", ""},
      {"llm/acme.yml", "llm/ accepts <provider>.yaml", ""},
  };
  for (const Case& c : cases) {
    auto r = ValidateReadPath(c.path);
    auto w = ValidatePath(c.path);
    // An empty write column means the same answer as the read gate, so a refusal shared by both is
    // written once.
    const std::string want_write = *c.write ? c.write : c.read;
    if (*c.read == '\0') {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      // The refusal repeats the path exactly as it was passed, even when that is two spaces.
      EXPECT_EQ(refusal(r.error()), std::string("config_path_invalid | ") + c.path + " | " + c.read);
    }
    if (want_write.empty()) {
      EXPECT_TRUE(w.has_value()) << c.path;
    } else {
      ASSERT_FALSE(w.has_value()) << c.path;
      EXPECT_EQ(refusal(w.error()), std::string("config_path_invalid | ") + c.path + " | " + want_write);
    }
  }
  // The system reads a name up to a NUL: agents/x\0.md would be written as agents/x.
  const std::string nul("agents/x\0.md", 12);
  // The length 12 given above is 8 bytes of agents/x, the NUL and 3 bytes of .md; without it the
  // string would end at the NUL and a plain agents/x would be tested.
  for (const auto& gated : {ValidateReadPath(nul), ValidatePath(nul)}) {
    ASSERT_FALSE(gated.has_value());
    ASSERT_NE(as<WriteError>(gated.error()), nullptr);
    EXPECT_EQ(as<WriteError>(gated.error())->Message, "path must not hold a NUL byte");
  }
  auto r = ValidatePath("agents/../x.md");
  // message() joins kind, path and text with colons, the form seen by a caller that does not
  // unpack the WriteError.
  EXPECT_EQ(r.error().message(), "config_path_invalid: agents/../x.md: path must not contain \"..\"");
  EXPECT_TRUE(IsWriteError(r.error(), KindPathInvalid));
  EXPECT_FALSE(IsWriteError(r.error(), KindWriteConflict));
}

TEST(Gates, RevisionsAndTheApiKeyLine) {
  // Empty content still has a revision of eight digits, which keeps it apart from an absent file,
  // whose revision is the empty string.
  EXPECT_EQ(Revision(""), "e3b0c442");
  EXPECT_EQ(apiKeyLine("type: t\n# api_key: x\nmodels:\n  api_key: nested\napi_key:\n"), 5);
  EXPECT_EQ(apiKeyLine("type: t\n  api_key: x\n"), 0);
  EXPECT_EQ(
      apiKeyRetiredMessage("llm/deep_seek.yaml"),
      "`api_key` is no longer read — the key of \"deep_seek\" comes from LLM_DEEP_SEEK_API_KEY (or from the "
      "keyring entry llm:deep_seek); delete this line");
}

TEST(ReadFile, ReadsAnySectionAndGivesAbsentFilesNoRevision) {
  Tree t(true);
  auto svc = t.service();
  auto server = svc->ReadFile("server/config.yaml");
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(server->Content, t.read("server/config.yaml"));
  EXPECT_EQ(server->Revision, Revision(server->Content));
  // An absent file is not an error. Its empty revision can be passed straight to Write as the base
  // for creating it.
  auto absent = svc->ReadFile("agents/new.md");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Content, "");
  EXPECT_EQ(absent->Revision, "");
  EXPECT_FALSE(svc->ReadFile("agents/../x.md").has_value());
  // A service can be made without a root; it is the read that fails, with the same kind of refusal
  // as a bad path.
  EXPECT_EQ(refusal(NewServiceAt("", "").value()->ReadFile("agents/main.md").error()),
            "config_path_invalid | agents/main.md | no config root");
}

TEST(Write, WritesMarksAndReturnsTheNewRevision) {
  Tree t(true);
  // The service logs into this record, so the test can show that an ordinary write logs nothing
  // and a widening one does.
  auto logs = std::make_shared<::tessarune::testing::LogRecords>();
  auto svc = t.service({WithServiceLogger(logging::Logger(logs))});
  const std::string content = agent("model: acme/chat\ndescription: new\nsubagents: [helper]");
  const std::string base = svc->ReadFile("agents/main.md")->Revision;
  auto w = svc->Write("agents/main.md", content, base);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The returned revision equals that of a new read, so a caller can go on editing without reading
  // the file again.
  EXPECT_EQ(w->Revision, svc->ReadFile("agents/main.md")->Revision);
  EXPECT_EQ(t.read("agents/main.md"), content);
  // The configuration returned with the write already holds the change.
  EXPECT_EQ(w->Config->Agents.at("main").Description, "new");
  EXPECT_EQ(svc->DrainMarks(), (Strings{"agents/main.md"}));
  EXPECT_TRUE(logs->all().empty());

  // A file that does not exist is created with an empty base and refused with any other.
  auto created = svc->Write("agents/extra.md", agent("model: acme/mini"), "");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // Any base other than the empty one claims that the file was seen before, so for a file that is
  // not there it is a conflict.
  auto refused = svc->Write("agents/other.md", agent("model: acme/mini"), "deadbeef");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refusal(refused.error()),
      "config_write_conflict | agents/other.md | the file changed on disk (you have deadbeef, disk has none "
      "(the file does not exist)); reload it before saving, or your edit will be based on a stale version");

  // A write that widens the tier table is logged, not blocked.
  auto widened =
      svc->Write("tools/http.yaml", "methods: [get, post]\nallows: [request_get, request_post]\n", "");
  ASSERT_TRUE(widened.has_value()) << widened.error().message();
  const auto warned = logs->with_message("[config] the tier table was widened");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(::tessarune::testing::attr_text(warned[0], "file"), "tools/http.yaml");
  // Only request_post is named although allows: also lists request_get: the record tells what was
  // added, not the whole list.
  EXPECT_EQ(::tessarune::testing::attr_text(warned[0], "tools"), "request_post");

  // The revision from creating the file still holds although tools/http.yaml was written in
  // between, because a revision covers one file and not the tree.
  auto appended = svc->Append("agents/extra.md", "More.\n", created->Revision);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  // The text is joined to the end with nothing in between; the line break before More. comes from
  // the body that agent() writes.
  EXPECT_EQ(t.read("agents/extra.md"), agent("model: acme/mini") + "More.\n");
  EXPECT_EQ(appended->Revision, Revision(t.read("agents/extra.md")));
}

TEST(Write, AStaleRevisionIsRefused) {
  Tree t(true);
  auto svc = t.service();
  const std::string base = svc->ReadFile("agents/helper.md")->Revision;
  // This goes round the service, as another editor would, and leaves base out of date.
  t.put("agents/helper.md", agent("model: acme/mini\ndescription: someone else"));
  // Taken after the outside edit, so the comparison below shows that this edit survives the
  // refused write.
  const auto before = snapshot(t);
  auto w = svc->Write("agents/helper.md", agent("model: acme/mini\ndescription: mine"), base);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(IsWriteError(w.error(), KindWriteConflict));
  // Both revisions are in the message, the caller's and the one on disk.
  EXPECT_EQ(w.error().message(),
            "config_write_conflict: agents/helper.md: the file changed on disk (you have " + base +
                ", disk has " + Revision(t.read("agents/helper.md")) +
                "); reload it before saving, or your edit will be based on a stale version");
  EXPECT_EQ(snapshot(t), before);
  EXPECT_TRUE(svc->Marks().empty());
}

TEST(Write, AChangeThatWouldBreakTheTreeIsRefusedAndNothingChanges) {
  struct Case {
    const char* rel;
    std::string content;
    const char* kind;
    const char* message;
    bool load_failed;  // the refusal wraps the failed load
  };
  // The first case wraps no failed load: without the model mini the tree would only lose the agent
  // helper, and that loss is reason enough to refuse. The retired api_key line is refused even
  // with an empty value, also without a failed load behind it.
  const Case cases[] = {
      {"llm/acme.yaml",
       "type: openai_compat\nbase_url: https://a\nmodels: [{id: chat}, {id: embed, kind: embedding}]\n",
       "config_would_break_merge",
       "the change would leave the agent \"helper\" out of the tree: the model acme/mini is not declared "
       "under llm/",
       false},
      {"agents/helper.md", agent("model: acme/mini\nsubagents: [main]"), "config_would_break_merge",
       "subagents contains a cycle: helper → main → helper", true},
      {"tools/kb.yaml", "corpus_dir: docs\nmodel: acme/chat\n", "config_would_break_merge",
       "kb.model acme/chat is not an embedding model; add `kind: embedding` to it (a chat endpoint has no "
       "/embeddings "
       "endpoint)",
       true},
      {"llm/acme.yaml",
       "type: t\nbase_url: u\napi_key:\nmodels: [{id: chat}, {id: mini}, {id: embed, kind: embedding}]\n",
       "config_key_field_retired",
       "`api_key` is no longer read — the key of \"acme\" comes from LLM_ACME_API_KEY (or from the keyring "
       "entry "
       "llm:acme); delete this line",
       false},
      // The key the change is tested under is the path the disk sees.
      {"./agents//main.md", "---\nmodel: acme/chat\ncolour: red\n---\n", "config_would_break_merge",
       "config: parse agents/main.md: main: frontmatter: yaml: line 3: unknown key \"colour\" (known keys: "
       "description, "
       "model, max_iterations, subagents, tools, disabled_tools, skills, mcps, temperature, max_tokens, "
       "reasoning, "
       "summarize_at)",
       true},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps the snapshot and the marks free of the case before.
    Tree t(true);
    auto svc = t.service();
    const auto before = snapshot(t);
    // An empty base skips the revision check even for a file that exists, so these writes get as
    // far as the test of their content.
    auto w = svc->Write(c.rel, c.content, "");
    ASSERT_FALSE(w.has_value()) << c.rel;
    // The refusal names the path as the caller spelled it, so ./agents//main.md comes back
    // unchanged while the parse error inside the message uses the cleaned form.
    EXPECT_EQ(refusal(w.error()), std::string(c.kind) + " | " + c.rel + " | " + c.message);
    EXPECT_EQ(w.error().cause().has_value(), c.load_failed) << c.rel;
    EXPECT_EQ(snapshot(t), before) << c.rel;
    EXPECT_TRUE(svc->Marks().empty()) << c.rel;
  }
}

// Two writers holding the same base revision: exactly one wins, the others see the conflict.
TEST(Write, ConcurrentWritersWithTheSameBaseRevisionExactlyOneWins) {
  Tree t(true);
  auto svc = t.service();
  // Read once before any thread starts, so all eight writers hold the same base and only the first
  // to get through can still match the disk.
  const std::string base = svc->ReadFile("agents/helper.md")->Revision;
  constexpr int kWriters = 8;
  std::atomic<int> wins{0}, conflicts{0};
  // Each thread writes only its own slot, so the strings need no lock; they are read after the
  // joins.
  std::vector<std::string> winner(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      const std::string content = agent("model: acme/mini\ndescription: writer " + std::to_string(i));
      auto w = svc->Write("agents/helper.md", content, base);
      if (w) {
        ++wins;
        winner[i] = content;
      } else if (IsWriteError(w.error(), KindWriteConflict)) {
        // An error of any other kind is counted nowhere, so the two totals below would fall short
        // and show it.
        ++conflicts;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  const auto won = std::ranges::find_if(winner, [](const std::string& s) { return !s.empty(); });
  ASSERT_NE(won, winner.end());
  // The file must equal the winner's text in full, which rules out a mixture of two writers.
  EXPECT_EQ(t.read("agents/helper.md"), *won);
}

// Writers in processes of their own, each with its own service on the root. For each base revision
// the parent sends, each makes one Write of the helper's file and answers 'W' (written), 'C'
// (refused as a conflict) or 'E' (anything else).
class RacingWriters {
 public:
  // Parent and child both build the text from here, so the parent can tell whose write is on disk.
  // Writer and round are part of it, so each round changes the file and with it the revision.
  static std::string content(int writer, int round) {
    return agent(fmt::format("model: acme/mini\ndescription: writer {} round {}", writer, round));
  }

  // If a pipe cannot be made the constructor stops early; round() then returns fewer answers than
  // the test expects, and its assertion fails.
  RacingWriters(const Tree& t, int count) {
    for (int writer = 0; writer < count; ++writer) {
      // down carries base revisions to the child, up carries its answers back.
      int down[2], up[2];
      if (::pipe(down) != 0 || ::pipe(up) != 0) return;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // A later child inherits the parent's pipe ends to the earlier ones. If it kept them open,
        // an earlier child would not see the end of its input when the parent closes its side, and
        // the destructor would wait for it for ever.
        for (const Racer& r : racers_) ::close(r.to), ::close(r.from);
        // run() does not return, so the child cannot go on into the parent's half of the loop and
        // fork writers of its own.
        run(t, writer, down[0], up[1]);
      }
      ::close(down[0]);
      ::close(up[1]);
      racers_.push_back({pid, down[1], up[0]});
    }
  }
  ~RacingWriters() {
    // Closing the pipe makes the child's read return 0 and ends its loop, so this has to come
    // before the wait.
    for (const Racer& r : racers_) {
      ::close(r.to);
      ::close(r.from);
      int status = 0;
      // The pid is -1 if fork failed, and waitpid(-1) would wait for any child of the test
      // process.
      if (r.pid > 0) ::waitpid(r.pid, &status, 0);
    }
  }

  // The answers of one round, in writer order.
  std::string round(const std::string& base) {
    // The base goes to every writer before the first answer is read; asking them one by one would
    // leave no race.
    for (const Racer& r : racers_) {
      if (::write(r.to, base.data(), base.size()) != static_cast<ssize_t>(base.size())) return "lost";
    }
    std::string answers;
    // Answers are collected in writer order, whoever finished first, so the position of the W
    // tells which writer won.
    for (const Racer& r : racers_) {
      char a = 0;
      // A child that has exited closes its end, the read gives 0 bytes and the round is reported
      // as lost.
      if (::read(r.from, &a, 1) != 1) return "lost";
      answers += a;
    }
    return answers;
  }

 private:
  struct Racer {
    pid_t pid;
    int to, from;
  };

  // The child leaves through _exit, which runs no exit handlers and no destructors, so the Tree it
  // shares with the parent is not torn down from here.
  [[noreturn]] static void run(const Tree& t, int writer, int in, int out) {
    auto svc = NewServiceAt(t.root(), t.dir / "project").value();
    // A revision is 8 characters, so messages have a fixed size and need no separator. A read of
    // any other length, such as 0 at the end of input, stops the loop.
    char base[8];
    // round counts up once for each base received and so keeps step with the parent's counter,
    // which content() depends on.
    for (int round = 0; ::read(in, base, sizeof base) == sizeof base; ++round) {
      auto w = svc->Write("agents/helper.md", content(writer, round), std::string(base, sizeof base));
      const char answer = w ? 'W' : IsWriteError(w.error(), KindWriteConflict) ? 'C' : 'E';
      if (::write(out, &answer, 1) != 1) break;
    }
    ::_exit(0);
  }

  std::vector<Racer> racers_;
};

// Two processes on one root, each writing with the same base revision: exactly one wins each round.
TEST(Write, WritersInTwoProcessesWithTheSameBaseRevisionExactlyOneWins) {
  Tree t(true);
  auto svc = t.service();
  RacingWriters writers(t, 2);
  for (int round = 0; round < 20; ++round) {
    // The base is read again for every round because the last winner changed the file; with the
    // old one both writers would be refused.
    const std::string answers = writers.round(svc->ReadFile("agents/helper.md")->Revision);
    ASSERT_TRUE(answers == "WC" || answers == "CW") << "round " << round << ": " << answers;
    // WC means that writer 0 won and CW that writer 1 did, so the file must hold the text of that
    // writer for this round.
    EXPECT_EQ(t.read("agents/helper.md"), RacingWriters::content(answers == "WC" ? 0 : 1, round));
  }
}

// The temporary file of a write has a name of its own: one planted beside the target is never
// written through.
TEST(Write, APlantedTemporaryNameIsNotWrittenThrough) {
  Tree t(true);
  // The victim lies beside the root and outside the configuration tree, where only a write that
  // follows the planted link could reach it.
  const std::string victim = t.dir.write("victim.txt", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), t.at("agents/helper.md.tmp").c_str()), 0);
  auto svc = t.service();
  const std::string content = agent("model: acme/mini\ndescription: safe");
  ASSERT_TRUE(svc->Write("agents/helper.md", content, "").has_value());
  EXPECT_EQ(t.dir.read("victim.txt"), "keep me");
  EXPECT_EQ(t.read("agents/helper.md"), content);
  // No temporary file may be left behind either. The planted link ends in .tmp without a dash, so
  // the prefix does not match it.
  for (const auto& e : std::filesystem::directory_iterator(t.at("agents"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("helper.md.tmp-")) << e.path();
  }
}

// The gate admits exactly the names whose temporary file can exist beside them.
TEST(Write, TheLongestNameTheGateAdmitsIsWritten) {
  Tree t(true);
  auto svc = t.service();
  // 231 letters and the 3 bytes of .md make 234, the longest name admitted; 232 letters make 235
  // and are refused.
  const std::string longest = "agents/" + std::string(231, 'a') + ".md";
  auto w = svc->Write(longest, agent("model: acme/mini"), "");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(t.read(longest), agent("model: acme/mini"));

  const std::string too_long = "agents/" + std::string(232, 'a') + ".md";
  const std::string refusal_text =
      "config_path_invalid | " + too_long +
      " | file name is too long: a file written here may have a name of at most 234 bytes";
  auto refused = svc->Write(too_long, agent("model: acme/mini"), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refusal(refused.error()), refusal_text);
  // Diagnostics writes nothing, yet it applies the same gate, so a name cannot pass there and then
  // fail on Write.
  auto diagnosed = svc->Diagnostics(too_long, agent("model: acme/mini"));
  ASSERT_FALSE(diagnosed.has_value());
  EXPECT_EQ(refusal(diagnosed.error()), refusal_text);
}

// The third file of the batch is larger than the process may write, so its write fails on the
// disk after the first two were written. Run in a child process, which alone takes the limit.
TEST(WriteMany, ABatchThatFailsMidwayIsRolledBack) {
  Tree t(true);
  const std::string helper = t.read("agents/helper.md");
  // The batch changes an existing file, creates one and then fails on the third, so the rollback
  // has to restore old content as well as remove a new file.
  const std::vector<File> batch = {
      {"agents/helper.md", agent("model: acme/mini\ndescription: batch")},
      {"agents/fresh.md", agent("model: acme/mini")},
      {"agents/large.md", agent("model: acme/mini\ndescription: " + std::string(8192, 'x'))},
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The first two files stay below 4096 bytes and the third, with 8192 letters, does not.
    // SIGXFSZ is ignored because by default it would kill the process, whereas now the write
    // returns an error that the service can handle.
    const struct rlimit lim { 4096, 4096 };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto svc = NewServiceAt(t.root(), t.dir / "project").value();
    auto w = svc->WriteMany(batch, "");
    // A disk failure must come back as a plain error and not as a refusal, with nothing marked.
    // The child tells its verdict through the exit status, as a failed expectation there would not
    // reach the parent's test run.
    const bool right = !w && !as<WriteError>(w.error()) &&
                       w.error().message().starts_with("persist: write ") && svc->Marks().empty();
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent looks at the disk after the child has ended, so it sees what the rollback really
  // left.
  EXPECT_EQ(t.read("agents/helper.md"), helper);
  EXPECT_FALSE(fs::exists(t.at("agents/fresh.md")));
  EXPECT_FALSE(fs::exists(t.at("agents/large.md")));
  EXPECT_EQ(t.service()->Load().value()->AgentNames(), (Strings{"helper", "main"}));
}

TEST(WriteMany, ABatchIsValidatedAsOneTreeAndWrittenInOrder) {
  Tree t(true);
  auto svc = t.service();
  EXPECT_EQ(svc->WriteMany({}, "").error().message(), "config: no files to write");

  // Each file alone would break the tree; together they load.
  const std::vector<File> batch = {
      {"agents/main.md", agent("model: acme/chat\nsubagents: [helper, scout]")},
      {"agents/scout.md", agent("model: acme/mini")},
  };
  // Alone, this file names a subagent scout that does not exist yet. The same content passes in
  // the batch because all its files are tested together.
  EXPECT_FALSE(svc->Write(batch[0].Rel, batch[0].Content, "").has_value());
  auto w = svc->WriteMany(batch, "");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The version returned is the fingerprint taken with the new files in place.
  EXPECT_EQ(w->Version, svc->Fingerprint());
  EXPECT_EQ(w->Config->AgentNames(), (Strings{"helper", "main", "scout"}));
  EXPECT_EQ(svc->DrainMarks(), (Strings{"agents/main.md", "agents/scout.md"}));

  // The first refusal of a batch names its file; a broken batch names them all.
  auto gate = svc->WriteMany({{"agents/a.md", "x"}, {"server/config.yaml", "x"}}, "");
  // The refusal concerns the path of the second file and not the bare x in the first, and it names
  // only the file that failed its gate.
  EXPECT_EQ(refusal(gate.error()),
            "config_path_invalid | server/config.yaml | section \"server\" is not editable: it "
            "is not hot-reloaded, so changes would need a restart");
  auto broken = svc->WriteMany({{"agents/a.md", agent("model: acme/mini\nsubagents: [b]")},
                                {"agents/b.md", agent("model: acme/mini\nsubagents: [a]")}},
                               "");
  // Neither agent belongs to main's team, so cycles are looked for among all agents and not only
  // from main downwards.
  EXPECT_EQ(refusal(broken.error()),
            "config_would_break_merge | agents/a.md, agents/b.md | subagents contains a cycle: a → b → a");
}

TEST(Delete, ChecksInOrderAndMarksTheFile) {
  Tree t(true);
  // These files set up the references that the cases need: scout is a third user of acme, and the
  // knowledge base is the only user of emb.
  t.put("agents/scout.md", agent("model: acme/mini"));
  t.put("skills/tips/SKILL.md", "---\ndescription: tips\n---\nTips.\n");
  t.put("llm/emb.yaml", "type: t\nbase_url: u\nmodels: [{id: e, kind: embedding}]\n");
  t.put("tools/kb.yaml", "corpus_dir: docs\nmodel: emb/e\n");
  auto svc = t.service();

  struct Case {
    const char* rel;
    const char* refusal;
  };
  // Several references are counted and listed, a single one is named without a count. emb passes
  // the search for references in agents and is stopped because the tree without it would not load.
  const Case cases[] = {
      {"llm/acme.yaml",
       "config_would_break_merge | llm/acme.yaml | it is still referenced: 3 files still name it — "
       "agents/helper.md "
       "(model: acme/mini), agents/main.md (model: acme/chat), agents/scout.md (model: acme/mini); remove "
       "those "
       "references first, then delete this file"},
      {"mcps/files.yaml",
       "config_would_break_merge | mcps/files.yaml | it is still referenced: agents/main.md (mcps: [files]); "
       "remove "
       "that reference first, then delete this file"},
      {"agents/helper.md",
       "config_would_break_merge | agents/helper.md | it is still referenced: agents/main.md (subagents: "
       "[helper]); "
       "remove that reference first, then delete this file"},
      {"agents/main.md",
       "config_would_break_merge | agents/main.md | the default agent cannot be deleted: a tree needs one"},
      // No agent names the provider, but the knowledge base does.
      {"llm/emb.yaml", "config_would_break_merge | llm/emb.yaml | kb.model emb/e is not declared under llm/"},
      {"agents/ghost.md", "config_path_invalid | agents/ghost.md | the file does not exist"},
  };
  // One tree serves all the cases, since a refused delete must leave it as it was.
  for (const Case& c : cases) {
    auto d = svc->Delete(c.rel);
    ASSERT_FALSE(d.has_value()) << c.rel;
    EXPECT_EQ(refusal(d.error()), c.refusal);
  }
  EXPECT_TRUE(svc->Marks().empty());

  // Nothing names scout, so it can go; the model it names itself does not hold it back.
  auto scout = svc->Delete("agents/scout.md");
  ASSERT_TRUE(scout.has_value()) << scout.error().message();
  EXPECT_FALSE(fs::exists(t.at("agents/scout.md")));
  EXPECT_EQ(scout.value()->AgentNames(), (Strings{"helper", "main"}));
  auto skill = svc->Delete("skills/tips/SKILL.md");
  ASSERT_TRUE(skill.has_value()) << skill.error().message();
  // The whole folder of a skill goes with its SKILL.md, and no empty directory stays behind.
  EXPECT_FALSE(fs::exists(t.at("skills/tips")));
  EXPECT_EQ(svc->DrainMarks(), (Strings{"agents/scout.md", "skills/tips/SKILL.md"}));
}

TEST(Write, SkillsReadFromElsewhereAreRefused) {
  Tree t(true);
  auto svc = t.service();
  // With skills read from another directory, a file under the root would be written but not
  // loaded, so even a valid one is refused.
  svc->SetSkillsDir(t.dir / "other-skills");
  auto w = svc->Write("skills/notes/SKILL.md", "---\ndescription: x\n---\n", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(refusal(w.error()),
            "config_path_invalid | skills/notes/SKILL.md | this process reads skills from " +
                (t.dir / "other-skills") +
                ", not from <config root>/skills; a file written here would never be loaded");
  // The trailing slash is deliberate: the directory is the same as the root's own skills, so
  // another spelling of it must not block the write.
  svc->SetSkillsDir(t.at("skills/"));
  EXPECT_TRUE(svc->Write("skills/notes/SKILL.md", "---\ndescription: x\n---\n", "").has_value());
}

}  // namespace
}  // namespace tessarune::spec
