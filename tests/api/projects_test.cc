// The project routes and the project file finder over real HTTP, on a real project table and
// real trees on disk.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/project_files.h"
#include "storage/filestore/filestore.h"
#include "workspace_server.h"

namespace tessarune::api {
namespace {

using ::tessarune::testing::RawAnswer;
using ::tessarune::testing::TempDir;
using testing::ApiServer;
using testing::WorkspaceServer;

json::Json body_of(const RawAnswer& a) {
  return WorkspaceServer::body(a);
}

// A server with the project table, a configuration service whose default project root is
// `home`, and the scope project when one is named.
struct ProjectsServer {
  // Members are built in the order they are declared, not in the order of this list. Both
  // temporary folders therefore exist before the table and the configuration are opened, and both
  // services exist before the server is set up with them.
  explicit ProjectsServer(std::string scope = "")
      : registry(projects::Open(dir / "projects.json").value()),
        svc(spec::NewServiceAt(dir / "config", home.path()).value()),
        server([&](Server& api, httpserver::Server&) {
          api.SetProjectsRegistry(registry);
          api.SetConfigService(svc);
          // An empty scope is passed on too and means no scope project: the list route then
          // answers null for it.
          api.SetProjectScope(scope);
        }) {}

  // The content type header goes out only with a body, so GET and DELETE requests without one
  // carry no extra header.
  RawAnswer send(std::string_view method, std::string_view target, std::string_view body = "") const {
    return server.raw(method, target, server.host(), body.empty() ? "" : "Content-Type: application/json\r\n",
                      body);
  }
  // Expects 201 even when the root is already in the table, because a repeated create answers like
  // a first one. The check is not fatal, so the body is returned either way.
  json::Json create(std::string_view name, std::string_view root) const {
    const auto a = send("POST", "/v2/projects", json::encode(json::Json{{"name", name}, {"root", root}}));
    EXPECT_EQ(a.status, 201) << a.body;
    return body_of(a);
  }
  // Returns the paths in the order of the answer, so callers can check ranking and walk order. The
  // query is appended as it stands: callers must percent-encode blanks themselves.
  std::vector<std::string> found(std::string_view query) const {
    const auto a = send("GET", "/v2/project/files?" + std::string(query));
    EXPECT_EQ(a.status, 200) << a.body;
    const json::Json body = body_of(a);
    std::vector<std::string> out;
    for (const auto& f : body["files"]) out.push_back(f["path"]);
    return out;
  }

  // The order of these fields matters. The folders come first, so they are built before, and
  // destroyed after, the services and the server that work in them.
  TempDir dir, home;
  std::shared_ptr<projects::Registry> registry;
  std::shared_ptr<spec::Service> svc;
  ApiServer server;
};

// Compares the message word for word as well as the code, so changing an error text in the server
// means changing it here.
void expect_error(const RawAnswer& a, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(a.status, status) << a.body;
  const auto b = body_of(a);
  EXPECT_EQ(b["code"], code) << a.body;
  EXPECT_EQ(b["error"], message) << a.body;
}

// A request and the error it must get.
struct Refusal {
  std::string method, target, body;
  int status;
  std::string code, message;
};

// The rows run in order against the same server, so a refusal that changed the table could affect
// the rows after it.
void expect_refusals(const ProjectsServer& s, const std::vector<Refusal>& refusals) {
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    expect_error(s.send(r.method, r.target, r.body), r.status, r.code, r.message);
  }
}

TEST(Projects, WithoutARegistry) {
  ApiServer bare;
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v2/projects"},
                                                        {"POST", "/v2/projects"},
                                                        {"PATCH", "/v2/projects/x"},
                                                        {"DELETE", "/v2/projects/x"}}) {
    // The same "{}" goes to each route, so the missing registry is reported ahead of any complaint
    // about the body or the unknown id "x".
    expect_error(bare.raw(method, target, bare.host(), "", "{}"), 503, "internal",
                 "the project registry is not wired");
  }
  // The file finder needs the configuration service first. With neither service set, it reports
  // that one and not the registry.
  expect_error(bare.raw("GET", "/v2/project/files", bare.host()), 503, "config_unavailable",
               "config service not wired");
}

TEST(Projects, CreateListAndScope) {
  TempDir roots;
  ProjectsServer s;
  // The name is trimmed to "Notes", while the id comes from the last folder of the root: "My
  // Notes" becomes "my-notes". An id made from the name would have been "notes".
  const auto first = s.create("  Notes  ", roots / "a/My Notes");
  EXPECT_EQ(first["id"], "my-notes");
  EXPECT_EQ(first["name"], "Notes");
  EXPECT_EQ(first["root"], roots / "a/My Notes");
  EXPECT_EQ(first["order"], 0);
  EXPECT_EQ(first["sessionCount"], 0);
  // The same root again, spelled uncleanly: the same project, unchanged.
  const auto again = s.create("Other name", roots / "a/./My Notes/");
  EXPECT_EQ(again, first);
  // With an empty name, the folder name is used. Its id would again be "my-notes", which is taken
  // by a different root, so it gets the suffix "-2". The order goes on from 0 to 1.
  const auto second = s.create("", roots / "b/my-notes");
  EXPECT_EQ(second["id"], "my-notes-2");
  EXPECT_EQ(second["name"], "my-notes");
  EXPECT_EQ(second["order"], 1);

  const auto list = body_of(s.send("GET", "/v2/projects"));
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["id"], "my-notes");
  EXPECT_EQ(list["items"][1]["id"], "my-notes-2");
  EXPECT_TRUE(list["scope"].is_null());

  // The scope is trimmed before it is matched to an id. This server has its own table, so the same
  // folder gets the id "my-notes" here too.
  ProjectsServer scoped("  my-notes  ");
  scoped.create("Notes", roots / "a/My Notes");
  EXPECT_EQ(body_of(scoped.send("GET", "/v2/projects"))["scope"],
            (json::Json{{"projectId", "my-notes"}, {"name", "Notes"}, {"root", roots / "a/My Notes"}}));

  // The third row's root decodes to a space and a tab: it is trimmed before the emptiness check,
  // so blanks count as empty.
  expect_refusals(s, {
                         {"POST", "/v2/projects", "{\"root\": 5}", 400, "invalid_body", "invalid body"},
                         {"POST", "/v2/projects", "not json", 400, "invalid_body", "invalid body"},
                         {"POST", "/v2/projects", "{\"name\": \"x\", \"root\": \" \\t\"}", 400,
                          "invalid_body", "the project root must not be empty"},
                         // The project would live in the folder named before the NUL.
                         {"POST", "/v2/projects", "{\"root\": \"/tmp/x\\u0000y\"}", 400, "invalid_body",
                          "the project root must not hold a NUL byte"},
                     });
}

TEST(Projects, PatchChangesOnlyWhatItNames) {
  TempDir roots;
  ProjectsServer s;
  s.create("A", roots / "a");
  s.create("B", roots / "b");

  // The whole object is compared, which shows that the name and root stayed as they were.
  const auto ordered = s.send("PATCH", "/v2/projects/a", "{\"order\": 7}");
  ASSERT_EQ(ordered.status, 200) << ordered.body;
  EXPECT_EQ(
      body_of(ordered),
      (json::Json{{"id", "a"}, {"name", "A"}, {"root", roots / "a"}, {"order", 7}, {"sessionCount", 0}}));
  // A null stands for an absent key.
  const auto renamed = body_of(s.send("PATCH", "/v2/projects/a", "{\"name\": \" New \", \"root\": null}"));
  // The new name is trimmed, and the order 7 from the previous patch is still there, so each patch
  // builds on the stored state.
  EXPECT_EQ(renamed["name"], "New");
  EXPECT_EQ(renamed["order"], 7);
  const auto rerooted =
      body_of(s.send("PATCH", "/v2/projects/b", json::encode(json::Json{{"root", roots / "c"}})));
  EXPECT_EQ(rerooted["root"], roots / "c");
  // Moving the root does not rename the project: a name taken from the new folder would be "c".
  EXPECT_EQ(rerooted["name"], "B");

  // Project b has just moved to this folder, so project a may not take it: two projects cannot
  // share a root.
  const std::string taken = json::encode(json::Json{{"root", roots / "c"}});
  // A blank id, sent as %20, is a malformed request and gets 400, while a well-formed id that is
  // not in the table gets 404. An order of 1.5 is refused, not rounded.
  expect_refusals(
      s, {
             {"PATCH", "/v2/projects/a", "{\"name\": \"  \"}", 400, "invalid_body",
              "the project name must not be empty"},
             {"PATCH", "/v2/projects/a", taken, 400, "invalid_body",
              "another project already points at " + (roots / "c")},
             {"PATCH", "/v2/projects/nope", "{\"order\": 1}", 404, "project_not_found",
              "project not found: nope"},
             {"PATCH", "/v2/projects/a", "{\"order\": 1.5}", 400, "invalid_body", "invalid body"},
             {"PATCH", "/v2/projects/%20", "{}", 400, "invalid_body", "the project id must not be empty"},
             {"PATCH", "/v2/projects/a", "{\"root\": \"/tmp/x\\u0000y\"}", 400, "invalid_body",
              "the project root must not hold a NUL byte"},
         });
}

TEST(Projects, DeleteKeepsTheSessions) {
  TempDir roots;
  ProjectsServer s;
  s.create("A", roots / "a");
  // The test opens its own session store beside the project table. The link between session and
  // project is made through the registry, which is where the count comes from.
  auto sm = filestore::NewFileManager(s.dir / "sessions").value();
  const auto session = sm->Create(Context(), "main").value();
  ASSERT_TRUE(s.registry->Attach(Context(), session->ID(), "a").has_value());
  EXPECT_EQ(body_of(s.send("GET", "/v2/projects"))["items"][0]["sessionCount"], 1);

  const auto a = s.send("DELETE", "/v2/projects/a");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(body_of(a), (json::Json{{"id", "a"}}));
  EXPECT_TRUE(body_of(s.send("GET", "/v2/projects"))["items"].empty());
  // Deleting a project removes its entry and not the sessions attached to it: the session can
  // still be loaded from its store.
  EXPECT_TRUE(sm->Get(Context(), session->ID()).has_value());
  // A second delete is reported as 404 rather than passed over as already done.
  expect_refusals(
      s, {
             {"DELETE", "/v2/projects/a", "", 404, "project_not_found", "project not found: a"},
             {"DELETE", "/v2/projects/%20", "", 400, "invalid_body", "the project id must not be empty"},
         });
}

// Writes empty files (and their folders) below root.
void files(const TempDir& root, std::initializer_list<std::string_view> rels) {
  for (std::string_view rel : rels) root.write(rel, "");
}

TEST(ProjectFiles, BreadthFirstWithFoldersQueuedBeforeFiles) {
  ProjectsServer s;
  // Files are created out of order, so creation order cannot pass for sorting. The root's files
  // come first, then those one folder down, then m/sub. Among the folders, "M" precedes "m", as
  // upper case does in byte order, and the hidden folder comes last, although a dot would sort
  // before letters.
  files(s.home, {"b.txt", "a.txt", "m/x.md", "m/sub/deep.md", "z/y.md", ".hidden/h.md", "M/upper.md"});
  EXPECT_THAT(s.found(""), ::testing::ElementsAre("a.txt", "b.txt", "M/upper.md", "m/x.md", "z/y.md",
                                                  ".hidden/h.md", "m/sub/deep.md"));
}

TEST(ProjectFiles, ARankedQuery) {
  ProjectsServer s;
  // The query is trimmed and matched without regard to case. notes.md and src/a/NOTE.txt start
  // with it, and the shorter path wins. The name keynote.txt merely holds it, and readme.md
  // matches through its folder. other.txt matches nowhere and is left out.
  files(s.home, {"notes-dir/readme.md", "src/keynote.txt", "notes.md", "src/a/NOTE.txt", "other.txt"});
  // Name starts with, name holds, only the folder matched; then shorter paths first.
  EXPECT_THAT(s.found("q=%20Note%20"),
              ::testing::ElementsAre("notes.md", "src/a/NOTE.txt", "src/keynote.txt", "notes-dir/readme.md"));
  EXPECT_THAT(s.found("q=nothing"), ::testing::IsEmpty());
}

TEST(ProjectFiles, LimitsAndTruncation) {
  ProjectsServer s;
  // Three padded digits make name order equal to number order, so the fiftieth file is f049.txt.
  // Sixty files exceed the default limit of 50.
  for (int i = 0; i < 60; ++i) s.home.write(fmt::format("f{:03}.txt", i), "");
  auto a = body_of(s.send("GET", "/v2/project/files"));
  ASSERT_EQ(a["files"].size(), 50u);
  EXPECT_EQ(a["files"][49]["path"], "f049.txt");
  EXPECT_EQ(a["truncated"], true);

  // Limits below one are raised to one instead of being refused, for zero and negative numbers
  // alike.
  EXPECT_EQ(s.found("limit=0"), std::vector<std::string>{"f000.txt"});
  EXPECT_EQ(s.found("limit=-3").size(), 1u);
  EXPECT_EQ(s.found("limit=%2060%20").size(), 60u);
  a = body_of(s.send("GET", "/v2/project/files?limit=60"));
  EXPECT_EQ(a["truncated"], false);
  // A query keeps every match up to the limit, ranked, and says when there were more.
  a = body_of(s.send("GET", "/v2/project/files?q=f0&limit=5"));
  EXPECT_EQ(a["files"].size(), 5u);
  EXPECT_EQ(a["truncated"], true);

  for (int i = 60; i < 250; ++i) s.home.write(fmt::format("f{:03}.txt", i), "");
  // There are now 250 files, yet asking for 1000 gives 200: the upper bound also holds silently,
  // without an error.
  EXPECT_EQ(s.found("limit=1000").size(), 200u);

  expect_error(s.send("GET", "/v2/project/files?limit=abc"), 400, "invalid_body", "limit must be a number");
  expect_error(s.send("GET", "/v2/project/files?limit=1.5"), 400, "invalid_body", "limit must be a number");
  // The longest query accepted is 256 characters, so 257 is refused and 256 below goes through.
  expect_error(s.send("GET", "/v2/project/files?q=" + std::string(257, 'q')), 400, "invalid_body",
               "query is too long");
  EXPECT_EQ(s.send("GET", "/v2/project/files?q=" + std::string(256, 'q')).status, 200);
}

TEST(ProjectFiles, ExactlyTheLimitIsNotTruncated) {
  ProjectsServer s;
  for (int i = 0; i < 50; ++i) s.home.write(fmt::format("f{:03}.txt", i), "");
  const auto a = body_of(s.send("GET", "/v2/project/files"));
  EXPECT_EQ(a["files"].size(), 50u);
  // Reaching the limit is not enough to report truncation: a 51st file must exist. A check on the
  // count alone would fail here.
  EXPECT_EQ(a["truncated"], false);
}

TEST(ProjectFiles, LinksAreNeverFollowedOrListed) {
  ProjectsServer s;
  TempDir outside;
  files(outside, {"far/away.txt"});
  files(s.home, {"real/inner.txt", "top.txt"});
  // Three kinds of link are tried: to a folder inside the root, to a folder outside it, and to a
  // file. Following the first would list inner.txt a second time under "again".
  ASSERT_EQ(::symlink((s.home / "real").c_str(), (s.home / "again").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (s.home / "out").c_str()), 0);
  ASSERT_EQ(::symlink((s.home / "top.txt").c_str(), (s.home / "top-link.txt").c_str()), 0);
  EXPECT_THAT(s.found(""), ::testing::ElementsAre("top.txt", "real/inner.txt"));

  // The root itself may be a link.
  TempDir linked;
  ASSERT_EQ(::symlink(s.home.path().c_str(), (linked / "root").c_str()), 0);
  EXPECT_THAT(listProjectFiles(linked / "root", "", 50).files,
              ::testing::ElementsAre("top.txt", "real/inner.txt"));
  // A root that does not exist has nothing to list.
  const auto missing = listProjectFiles(linked / "nowhere", "", 50);
  EXPECT_TRUE(missing.files.empty());
  EXPECT_FALSE(missing.truncated);
}

TEST(ProjectFiles, TheProjectParameterPicksTheRoot) {
  TempDir roots;
  files(roots, {"one/in-one.txt", "two/in-two.txt"});
  ProjectsServer s("one");
  files(s.home, {"in-default.txt"});
  // The scope project is named but not yet in the table: the default root.
  EXPECT_THAT(s.found(""), ::testing::ElementsAre("in-default.txt"));
  // The new project gets the id "one", which is the scope's name. The same request now lists its
  // root, so the scope is looked up per request and not fixed at start.
  s.create("One", roots / "one");
  s.create("Two", roots / "two");
  EXPECT_THAT(s.found(""), ::testing::ElementsAre("in-one.txt"));
  // A project named in the request wins over the scope, and its id is trimmed.
  EXPECT_THAT(s.found("project=%20two%20"), ::testing::ElementsAre("in-two.txt"));
  // An unknown project asked for by name is an error, unlike the unknown scope above, which fell
  // back to the default root.
  expect_error(s.send("GET", "/v2/project/files?project=three"), 404, "project_not_found",
               "no such project: three");

  // Without a registry, naming a project cannot work and gets 503, but the default root needs only
  // the configuration service and still answers.
  ApiServer config_only([&](Server& api, httpserver::Server&) { api.SetConfigService(s.svc); });
  expect_error(config_only.raw("GET", "/v2/project/files?project=one", config_only.host()), 503, "internal",
               "the project registry is not wired");
  EXPECT_EQ(config_only.raw("GET", "/v2/project/files", config_only.host()).status, 200);
}

TEST(ProjectFiles, TheWalkStopsAfterFiftyThousandEntries) {
  TempDir tree;
  // Files are visited in name order: the one that matches comes after the bound.
  for (size_t i = 0; i < kMaxVisitedEntries; ++i) {
    // Five padded digits keep name order equal to number order. Each descriptor is closed within
    // its step, as keeping so many open would run into the process's limit.
    const int fd = ::open((tree / fmt::format("e{:05}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // "zz" sorts after each "e" name, so the target is the entry just past the bound.
  tree.write("zz-target.txt", "");
  const auto cut = listProjectFiles(tree.path(), "target", 50);
  EXPECT_TRUE(cut.files.empty());
  // An empty result with truncated set tells the caller that the search was cut short, not that
  // nothing matches.
  EXPECT_TRUE(cut.truncated);
  // One entry fewer and it is found.
  ASSERT_EQ(::unlink((tree / "e00000").c_str()), 0);
  // With one file gone, the target is exactly the last entry allowed, so the bound itself is still
  // visited.
  const auto whole = listProjectFiles(tree.path(), "target", 50);
  EXPECT_THAT(whole.files, ::testing::ElementsAre("zz-target.txt"));
  EXPECT_FALSE(whole.truncated);
}

// Lower is better: 0 for a name that starts with the query, 1 for one that holds it. The 2 is what
// remains: readme.md does not contain "note" at all, so the rank does not say whether the path
// matched.
TEST(ProjectFiles, MatchRank) {
  EXPECT_EQ(projectMatchRank("notes.md", "note"), 0);
  EXPECT_EQ(projectMatchRank("keynote.txt", "note"), 1);
  EXPECT_EQ(projectMatchRank("readme.md", "note"), 2);
}

}  // namespace
}  // namespace tessarune::api
