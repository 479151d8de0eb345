// The functions the handlers share: the session lookup, the operation log and the project table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "base/fs.h"
#include "storage/filestore/filestore.h"
#include "support/log_records.h"
#include "support/temp_dir.h"

namespace tessarune::api {
namespace {

using ::tessarune::testing::attr_text;
using ::tessarune::testing::LogRecords;
using ::tessarune::testing::TempDir;

// Gives each test a server whose shared functions are called directly, without a request over
// HTTP. Sessions are real files below dir_, and the log goes into records, so that a test can
// count the warnings a call leaves.
class Shared : public ::testing::Test {
 protected:
  Shared() : logs_(std::make_shared<LogRecords>()) {
    sm_ = filestore::NewFileManager(dir_ / "sessions").value();
    // Port 0 lets the system choose, so the fixture claims no fixed port.
    api_ = Server::New(nullptr, sm_, std::make_shared<httpserver::Server>("127.0.0.1:0"),
                       logging::Logger(logs_));
  }

  // Builds the context a handler would get for a route with an id in its path. The lookup reads
  // that parameter and nothing else is filled in.
  static httpserver::Context request(std::string id) {
    return httpserver::Context({.method = "GET", .params = {{"id", std::move(id)}}}, Context());
  }

  // Declared first, so it is destroyed last: the session manager keeps its files in it.
  TempDir dir_;
  std::shared_ptr<LogRecords> logs_;
  std::shared_ptr<filestore::FileManager> sm_;
  std::unique_ptr<Server> api_;
};

TEST_F(Shared, SessionLooksUpThePathParameter) {
  auto created = sm_->Create(Context(), "main").value();
  auto got = api_->session(Context(), request(created->ID()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->ID(), created->ID());

  // An empty id, a malformed one and a well-formed one that no session has all give the same
  // error, so a caller needs only one case for them.
  for (const std::string id : {"", "not-a-uuid", "00000000-0000-4000-8000-000000000000"}) {
    auto missing = api_->session(Context(), request(id));
    ASSERT_FALSE(missing.has_value()) << id;
    EXPECT_TRUE(is(missing.error(), storage::ErrSessionNotFound)) << id;
  }
}

TEST_F(Shared, RecordOperationAppendsAndOnlyLogsAFailure) {
  auto s = sm_->Create(Context(), "main").value();
  storage::Operation op{.Kind = std::string(storage::OpSessionRenamed),
                        .Actor = std::string(storage::ActorUser),
                        .Title = "new"};
  api_->recordOperation(Context(), s, op);
  api_->recordOperation(Context(), nullptr, op);  // nothing to record into
  const auto rows = s->Operations()->List(Context()).value();
  // One row after two calls: the call with a null session is skipped, and the empty log below
  // shows that it is skipped silently.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "session.renamed");
  EXPECT_EQ(rows[0].Title, "new");
  EXPECT_EQ(rows[0].Seq, 1u);
  EXPECT_TRUE(logs_->all().empty());

  // A session whose folder is gone cannot take the row: the request goes on, the log says why.
  ASSERT_TRUE(fs::remove_all(dir_ / ("sessions/" + s->ID())).has_value());
  api_->recordOperation(Context(), s, op);
  // The call returns nothing to check, so this warning is the only trace of the lost row.
  const auto warned = logs_->with_message("[api] failed to record the operation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kWarn);
  EXPECT_EQ(attr_text(warned[0], "session"), s->ID());
  EXPECT_EQ(attr_text(warned[0], "kind"), "session.renamed");
  EXPECT_FALSE(attr_text(warned[0], "err").empty());
}

TEST_F(Shared, ProjectSnapshotAndScope) {
  EXPECT_FALSE(api_->projectSnapshot(Context()).has_value());  // no registry

  const std::string table = dir_ / "projects.json";
  auto registry = projects::Open(table).value();
  const auto project = registry->Create(Context(), "Mine", dir_ / "work").value();
  api_->SetProjectsRegistry(registry);
  auto snap = api_->projectSnapshot(Context());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Projects().size(), 1u);

  EXPECT_FALSE(api_->projectScopeOf(snap).has_value());  // no scope set
  api_->SetProjectScope(project.ID);
  const auto scope = api_->projectScopeOf(snap);
  ASSERT_TRUE(scope.has_value());
  // The root comes from the created project and not from dir_, so the check does not depend on how
  // the registry stores a path.
  EXPECT_EQ(json::encode(to_json(*scope)),
            R"({"projectId":")" + project.ID + R"(","name":"Mine","root":")" + project.Root + R"("})");
  // The scope still names a real project here, so the missing snapshot alone decides.
  EXPECT_FALSE(api_->projectScopeOf(std::nullopt).has_value());
  // A blank scope counts as none, and an id that is not in the table gives none either, without an
  // error.
  api_->SetProjectScope("  ");
  EXPECT_FALSE(api_->projectScopeOf(snap).has_value());
  api_->SetProjectScope("elsewhere");
  EXPECT_FALSE(api_->projectScopeOf(snap).has_value());

  // A table that cannot be read gives no snapshot and one warning.
  ::tessarune::testing::TempDir other;
  other.write("projects.json", "{not json");
  // Opening a broken table succeeds. The fault shows only when the snapshot reads it.
  api_->SetProjectsRegistry(projects::Open(other / "projects.json").value());
  EXPECT_FALSE(api_->projectSnapshot(Context()).has_value());
  const auto warned = logs_->with_message("[api] read the project table failed");
  // The count covers the whole test, so the first call, without a registry, must not have logged
  // this.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(attr_text(warned[0], "err").empty());
}

}  // namespace
}  // namespace tessarune::api
