// The session routes over real HTTP, the real runtime and the file store: creating, listing,
// reading, renaming, switching the agent and the authorization mode, and deleting sessions, with
// the operation rows each writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_server.h"

namespace tessarune::api {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::FakeTurn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using testing::failure;
using testing::JsonAnswer;
using testing::SessionServer;
using Strings = std::vector<std::string>;

// The session's operation rows as "kind key=value ..." for the keys a route sets.
Strings operations(SessionServer& s, const std::string& id) {
  // Reads the rows from the session's store and not through the API, so a test compares what was
  // written with what was answered. The rows come oldest first.
  Strings out;
  const std::vector<storage::Operation> rows = s.fx.session(id)->Operations()->List(Context()).value();
  for (const auto& op : rows) {
    std::string line = op.Kind;
    for (const auto& [key, value] : {std::pair{"agent", op.AgentID},
                                     {"project", op.ProjectID},
                                     {"mode", op.Mode},
                                     {"title", op.Title}}) {
      // Empty fields are left out, so a rename reads "session.renamed title=Plan" and a creation
      // without a project has no project key.
      if (!value.empty()) line += std::string(" ") + key + "=" + value;
    }
    // Checked for each row, so this helper fits only sessions whose rows were all written on the
    // user's behalf.
    EXPECT_EQ(op.Actor, "user");
    out.push_back(std::move(line));
  }
  return out;
}

// Counts through the list route, so it sees the sessions a client would see.
size_t sessionCount(const SessionServer& s) {
  return s.call("GET", "/v2/sessions").body["items"].size();
}

TEST(Sessions, CreateReadsItsBodyInOrderAndWritesItsRows) {
  struct Case {
    std::string name, body;
    int status;
    std::string fail;  // "code: message" of a refusal
    std::string agent, mode;
    bool confirmed = false;
    // Compared in order and in full, so a row too many fails as well.
    Strings ops;  // with "<project>" for the known project's id
  };
  // A body that is empty or does not decode creates a session with the defaults, whereas the PATCH
  // routes refuse it with 400. The refused cases leave mode, confirmed and ops out, since the loop
  // ends their turn before it reads them. Confirming full authorization writes its own row ahead
  // of the change.
  const std::vector<Case> cases = {
      {"empty body", "", 201, "", "main", "default", false, {"session.created agent=main"}},
      {"a body that does not decode",
       "{not json",
       201,
       "",
       "main",
       "default",
       false,
       {"session.created agent=main"}},
      {"a known agent, trimmed",
       R"({"agentId":" helper\n"})",
       201,
       "",
       "helper",
       "default",
       false,
       {"session.created agent=helper"}},
      {"an unknown agent", R"({"agentId":"nobody"})", 400,
       R"(agent_not_found: agent not found: "nobody" is not declared)"},
      {"an unknown project", R"({"projectId":"nope"})", 404, "project_not_found: no such project: nope"},
      {"a known project",
       R"({"projectId":"<project>"})",
       201,
       "",
       "main",
       "default",
       false,
       {"session.created agent=main project=<project>"}},
      {"default given explicitly writes no authorization rows",
       R"({"authorizationMode":"default"})",
       201,
       "",
       "main",
       "default",
       false,
       {"session.created agent=main"}},
      {"trusted",
       R"({"authorizationMode":"trusted"})",
       201,
       "",
       "main",
       "trusted",
       false,
       {"session.created agent=main", "session.authorization_changed mode=trusted"}},
      {"a mode word is case-sensitive", R"({"authorizationMode":"Full"})", 400,
       R"(invalid_body: unknown authorization mode "Full")"},
      {"full without confirmation", R"({"authorizationMode":"full"})", 409,
       "confirmation_required: full authorization needs an explicit confirmation"},
      {"full with confirmation",
       R"({"authorizationMode":"full","authorizationConfirmed":true})",
       201,
       "",
       "main",
       "full",
       true,
       {"session.created agent=main", "session.authorization_confirmed mode=full",
        "session.authorization_changed mode=full"}},
  };
  SessionServer s;
  const std::string project = s.project("alpha");
  // The project's id is known only once the project exists, so the table holds a placeholder that
  // is filled in both in the request and in the expected rows.
  auto withProject = [&](std::string text) { return text::replace_all(text, "<project>", project); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because all cases share one server and its sessions pile up.
    const size_t before = sessionCount(s);
    const JsonAnswer a = s.call("POST", "/v2/sessions", withProject(c.body));
    ASSERT_EQ(a.status, c.status) << a.text;
    if (c.status != 201) {
      EXPECT_EQ(failure(a), c.fail);
      // The checks have to come before the creation: a refusal must not leave a session behind,
      // not even an unconfirmed one.
      EXPECT_EQ(sessionCount(s), before) << "a refused creation made a session";
      continue;
    }
    const std::string id = a.body["threadId"];
    EXPECT_EQ(a.body["agentId"], c.agent);
    EXPECT_EQ(a.body["authorizationMode"], c.mode);
    EXPECT_EQ(a.body["authorizationConfirmed"], c.confirmed);
    EXPECT_EQ(a.body["state"], "idle");
    EXPECT_EQ(a.body["title"], "New Session");
    EXPECT_EQ(a.body["messageCount"], 0);
    EXPECT_EQ(a.body["hasPendingApproval"], false);
    // Holds also for the cases that write authorization rows after the creation: setting the first
    // mode does not count as an update.
    EXPECT_EQ(a.body["updatedAt"], a.body["createdAt"]);
    // Looks in the body as the table has it, before the id is filled in. Without a project the
    // field is an empty string, not absent.
    EXPECT_EQ(a.body["projectId"], c.body.find("<project>") != std::string::npos ? project : "");
    // The answer could be right while the store is not, so the mode is read from the session as
    // well.
    EXPECT_EQ(s.fx.session(id)->AuthorizationMode(), c.mode) << "stored";
    Strings want;
    for (const std::string& op : c.ops) want.push_back(withProject(op));
    EXPECT_THAT(operations(s, id), ElementsAreArray(want));
  }
  // One case names the project, so exactly one session is attached to it. The refused creations
  // added none.
  const auto snap = s.registry->Snapshot(Context()).value();
  EXPECT_EQ(snap.Get(project)->Sessions.size(), 1u);
}

TEST(Sessions, ListIsAnObjectNewestFirstWithoutPendingViews) {
  SessionServer s;
  const JsonAnswer empty = s.call("GET", "/v2/sessions");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text, R"({"items":[]})");

  const std::string first = s.create();
  const std::string second = s.create();
  // The first session is the older one, so only an order by last change, not by creation, puts it
  // on top after this.
  ASSERT_EQ(s.call("PATCH", "/v2/sessions/" + first, R"({"title":"renamed"})").status, 200);
  const JsonAnswer list = s.call("GET", "/v2/sessions");
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["threadId"], first) << "its state changed last";
  EXPECT_EQ(list.body["items"][0]["title"], "renamed");
  EXPECT_EQ(list.body["items"][1]["threadId"], second);
  for (const auto& item : list.body["items"]) {
    Strings keys;
    // The set of keys is compared exactly, so a list entry that also carried pendingApprovals, as
    // the answer for a single session does, would fail.
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                          "threadId", "title", "createdAt", "updatedAt", "messageCount", "state", "agentId",
                          "hasPendingApproval", "projectId", "authorizationMode", "authorizationConfirmed"));
  }
}

TEST(Sessions, ReadShowsTheRunThePendingApprovalAndTheDecisions) {
  // The turns are used up in this order: the call that needs an approval, the answer once it is
  // approved, and a turn that does not end, for the last run.
  SessionServer s(
      {.script = {run::testing::deployCall(), FakeTurn::text("deployed it"), FakeTurn{.hang = true}}});
  const std::string id = s.create();
  const std::string target = "/v2/sessions/" + id;

  // This run stops at the approval and not at an answer. Its query has become the title.
  s.fx.finish(s.fx.submit(id, "deploy please"));
  const JsonAnswer waiting = s.call("GET", target);
  ASSERT_EQ(waiting.status, 200) << waiting.text;
  EXPECT_EQ(waiting.body["state"], "waiting_approval");
  EXPECT_EQ(waiting.body["hasPendingApproval"], true);
  ASSERT_EQ(waiting.body["pendingApprovals"].size(), 1u);
  EXPECT_EQ(waiting.body["pendingApprovals"][0]["toolName"], "deploy");
  EXPECT_EQ(waiting.body["pendingApprovals"][0]["arguments"]["target"], "prod");
  // The optional parts are left out rather than sent empty: no decisions before the first one, and
  // later no pendingApprovals and no runId once the session is idle.
  EXPECT_FALSE(waiting.body.contains("decisions"));
  EXPECT_EQ(waiting.body["title"], "deploy please");

  // A pending approval blocks the switch just as a running turn does. Both answer session_busy,
  // and only the end of the message tells them apart.
  const JsonAnswer busy = s.call("PATCH", target + "/agent", R"({"agentId":"helper"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["code"], "session_busy");
  EXPECT_EQ(busy.body["retryable"], true);
  EXPECT_THAT(busy.body.value("error", ""), EndsWith("an approval is pending"));

  // The approval sets off a run that takes the second scripted turn, after which the session is
  // idle and the decision is on record.
  s.fx.finish(s.fx.approve(id, s.fx.pendingID(id), true, "fine"));
  const JsonAnswer done = s.call("GET", target);
  EXPECT_EQ(done.body["state"], "idle");
  EXPECT_FALSE(done.body.contains("pendingApprovals"));
  EXPECT_FALSE(done.body.contains("runId"));
  ASSERT_EQ(done.body["decisions"].size(), 1u);
  const auto& d = done.body["decisions"][0];
  EXPECT_EQ(d["approved"], true);
  EXPECT_EQ(d["reason"], "fine");
  EXPECT_EQ(d["toolName"], "deploy");
  EXPECT_TRUE(Time::parse_rfc3339(d.value("decidedAt", "")).has_value());
  EXPECT_GT(done.body["messageCount"].get<int>(), 2);

  // The third turn hangs, so the run is still in progress for both requests below.
  auto live = s.fx.submit(id, "and again");
  ASSERT_TRUE(live->Wait(0s));
  const JsonAnswer running = s.call("GET", target);
  EXPECT_EQ(running.body["state"], "running");
  EXPECT_EQ(running.body["runId"], live->RunID);
  EXPECT_TRUE(running.body.contains("startedAt"));
  // While a run is in progress, its start is the session's last change.
  EXPECT_EQ(running.body["updatedAt"], running.body["startedAt"]);
  const JsonAnswer switching = s.call("PATCH", target + "/agent", R"({"agentId":"helper"})");
  EXPECT_EQ(failure(switching),
            "session_busy: session is busy; finish or stop the run first: the run is still in progress");
}

TEST(Sessions, RenameTrimsAndCutsTheTitle) {
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // the stored title, or the refusal "code: message"
  };
  const std::string long121(121, 'x');
  std::string accents;
  // Each "é" takes two bytes in UTF-8, so the title has 121 characters in 242 bytes. Keeping 120
  // characters leaves 240 bytes, the length of the expected prefix; a cut at 120 bytes would leave
  // only 60 characters.
  for (int i = 0; i < 121; ++i) accents += "é";
  // A title that is too long is cut and accepted, while one with nothing left after trimming is
  // refused. A missing title counts as empty, but one of the wrong type makes the whole body
  // invalid.
  const std::vector<Case> cases = {
      {"trimmed of blanks only", "{\"title\":\" \\t Plan\\r\\n\"}", 200, "Plan"},
      {"121 characters keep 120", R"({"title":")" + long121 + R"("})", 200, std::string(120, 'x')},
      {"counted in code points", R"({"title":")" + accents + R"("})", 200, accents.substr(0, 240)},
      {"blanks only", R"({"title":"  \n"})", 400, "invalid_body: title must not be empty"},
      {"no title", "{}", 400, "invalid_body: title must not be empty"},
      {"not JSON", "title", 400, "invalid_body: invalid body"},
      {"a title of another kind", R"({"title":7})", 400, "invalid_body: invalid body"},
  };
  SessionServer s;
  const std::string id = s.create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonAnswer a = s.call("PATCH", "/v2/sessions/" + id, c.body);
    ASSERT_EQ(a.status, c.status) << a.text;
    if (c.status == 200) {
      EXPECT_EQ(a.body["title"], c.want);
      EXPECT_EQ(s.fx.session(id)->Title(), c.want);
      // The newest row holds the title as trimmed and cut, not as it was sent.
      EXPECT_EQ(operations(s, id).back(), "session.renamed title=" + c.want);
    } else {
      EXPECT_EQ(failure(a), c.want);
    }
  }
  // One row for the creation and one for each of the three accepted titles make four; the four
  // refusals wrote none.
  EXPECT_EQ(operations(s, id).size(), 4u) << "created and three renames";
}

TEST(Sessions, SwitchAgentChecksTheIdAndWritesTheChange) {
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  // Both kinds of refusal are 400 and differ in their code: a blank id is a fault of the body, an
  // undeclared one is agent_not_found. The id is trimmed before it is looked up, so "helper\t" is
  // found.
  const std::vector<Case> cases = {
      {"empty", R"({"agentId":" "})", 400, "invalid_body: agentId must not be empty"},
      {"not JSON", "[", 400, "invalid_body: invalid body"},
      {"undeclared", R"({"agentId":"ghost"})", 400,
       R"(agent_not_found: agent not found: "ghost" is not declared)"},
      {"declared, trimmed", R"({"agentId":"helper\t"})", 200, "helper"},
      {"the same again still writes a row", R"({"agentId":"helper"})", 200, "helper"},
  };
  SessionServer s;
  const std::string id = s.create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonAnswer a = s.call("PATCH", "/v2/sessions/" + id + "/agent", c.body);
    ASSERT_EQ(a.status, c.status) << a.text;
    if (c.status == 200) {
      EXPECT_EQ(a.body["agentId"], c.want);
    } else {
      EXPECT_EQ(failure(a), c.want);
    }
  }
  // Two accepted switches give two rows, although the second changed nothing. The three refusals
  // before them left no trace.
  EXPECT_THAT(operations(s, id),
              ElementsAre("session.created agent=main", "session.agent_changed agent=helper",
                          "session.agent_changed agent=helper"));
}

TEST(Sessions, AuthorizationNeedsOneConfirmationForFull) {
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // the mode, or the refusal
    Strings newOps;
  };
  // The order matters, since all cases act on one session: full is refused until the fifth case
  // confirms it, and the later ones rely on that confirmation. It is written once, outlasts a
  // change to another mode, and is not withdrawn by "confirm":false.
  const std::vector<Case> cases = {
      {"not JSON", "", 400, "invalid_body: invalid body"},
      {"no mode", "{}", 400, R"(invalid_body: unknown authorization mode "")"},
      {"capital letter", R"({"mode":"Trusted"})", 400,
       R"(invalid_body: unknown authorization mode "Trusted")"},
      {"full unconfirmed", R"({"mode":"full"})", 409,
       "confirmation_required: full authorization needs an explicit confirmation"},
      {"full confirmed",
       R"({"mode":"full","confirm":true})",
       200,
       "full",
       {"session.authorization_confirmed mode=full", "session.authorization_changed mode=full"}},
      {"the same mode still writes a row",
       R"({"mode":"full"})",
       200,
       "full",
       {"session.authorization_changed mode=full"}},
      {"another mode keeps the confirmation",
       R"({"mode":"trusted"})",
       200,
       "trusted",
       {"session.authorization_changed mode=trusted"}},
      {"full again needs no confirm",
       R"({"mode":"full","confirm":false})",
       200,
       "full",
       {"session.authorization_changed mode=full"}},
  };
  SessionServer s;
  const std::string id = s.create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Strings before = operations(s, id);
    const JsonAnswer a = s.call("PATCH", "/v2/sessions/" + id + "/authorization", c.body);
    ASSERT_EQ(a.status, c.status) << a.text;
    const Strings after = operations(s, id);
    // Rows are only appended, so whatever lies past the old size belongs to this request. The
    // first confirmed case starts with one row, the creation's, and ends with three, which leaves
    // two as added.
    const Strings added(after.begin() + static_cast<ptrdiff_t>(before.size()), after.end());
    if (c.status == 200) {
      EXPECT_EQ(a.body["authorizationMode"], c.want);
      // True for each accepted case, also for "trusted", because the first accepted case gave the
      // confirmation and it stays.
      EXPECT_EQ(a.body["authorizationConfirmed"], true);
      EXPECT_EQ(added, c.newOps);
    } else {
      EXPECT_EQ(failure(a), c.want);
      // A refusal must not leave a row either, above all no confirmation that a later request
      // could use.
      EXPECT_TRUE(added.empty());
    }
  }
}

TEST(Sessions, DeleteCleansUpTheRunThenRemovesAndDetaches) {
  // The turn hangs, so the session is deleted in the middle of a run. The deletion has to stop
  // that run, where a switch of the agent would be refused as busy.
  SessionServer s({.script = {FakeTurn{.hang = true}}});
  const std::string project = s.project("alpha");
  const std::string id = s.create(R"({"projectId":")" + project + R"("})");
  auto live = s.fx.submit(id);
  ASSERT_TRUE(live->Wait(0s));

  const JsonAnswer deleted = s.call("DELETE", "/v2/sessions/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(deleted.body, (json::Ordered{{"threadId", id}, {"deleted", true}}));
  // Waits until the run has let go of the session, so that the checks of the directory and the
  // runtime do not race with its end.
  live->WaitReleased();
  EXPECT_FALSE(fs::exists(path::join(s.fx.base, "sessions", id)));
  // The project itself stays in the registry; only the session is taken off its list.
  EXPECT_TRUE(s.registry->Snapshot(Context()).value().Get(project)->Sessions.empty());
  EXPECT_TRUE(s.fx.rt->Status().empty()) << "the runtime forgot the session";

  // A second deletion is an error, not an answer with "deleted" false, because the session can no
  // longer be found.
  EXPECT_EQ(failure(s.call("DELETE", "/v2/sessions/" + id)), "thread_not_found: session not found");
}

TEST(Sessions, EveryRouteAnswersAMissingOrMalformedSession) {
  SessionServer s;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", ""},
      {"PATCH", ""},
      {"DELETE", ""},
      {"PATCH", "/agent"},
      {"PATCH", "/authorization"},
      {"GET", "/messages"},
      {"POST", "/abort"},
      {"POST", "/compact"},
      {"GET", "/runs"},
      {"GET", "/runs/r1"},
      {"GET", "/operations"},
  };
  // A well-formed id that no session has, one that is no UUID, and one that decodes to
  // "../../etc". Its slashes are sent as %2F, so that it stays a single segment of the path and
  // reaches the route as an id. All three must get the same answer, so a malformed id looks no
  // different from an unknown one.
  for (const std::string id : {"00000000-0000-4000-8000-000000000000", "not-an-id", "..%2F..%2Fetc"}) {
    for (const auto& [method, tail] : routes) {
      SCOPED_TRACE(method + " " + id + tail);
      // The body holds a valid field for each of the PATCH routes: the title, the agent and the
      // mode. A refusal of the body can therefore not take the place of the 404.
      const JsonAnswer a =
          s.call(method, "/v2/sessions/" + id + tail, R"({"title":"x","agentId":"main","mode":"default"})");
      EXPECT_EQ(a.status, 404) << a.text;
      EXPECT_EQ(failure(a), "thread_not_found: session not found");
    }
  }
}

}  // namespace
}  // namespace tessarune::api
