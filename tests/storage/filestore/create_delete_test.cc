// Creating and deleting a session is all or nothing: a step that fails part way leaves the session
// whole or absent, and what a crash leaves half made or half removed goes at the next start.
#include <cerrno>

#include <gmock/gmock.h>

#include "helpers.h"
#include "storage/filestore/filestore.h"

namespace tessarune::filestore {
namespace {

using testing::attr;
using testing::fail_step;
using testing::Faults;
using testing::Log;
using testing::msg;
using testing::steps_of;
using testing::TempDir;

class CreateDelete : public ::testing::Test {
 protected:
  std::shared_ptr<FileManager> fresh() { return NewFileManager(root, {.Logger = log.logger}).value(); }
  // Every name in the root.
  std::vector<std::string> entries() { return fs::list_dir(root).value(); }
  // A listed session that opens with its transcript.
  bool whole(FileManager& m, const std::string& id) {
    const auto metas = m.List(Context()).value();
    const bool listed =
        std::any_of(metas.begin(), metas.end(), [&](const storage::Meta& meta) { return meta.ID == id; });
    auto s = fresh()->Get(Context(), id);
    return listed && s && (*s)->Len() == static_cast<int64_t>((*s)->Messages(false).size());
  }

  TempDir dir;
  Log log;
  std::string root = dir / "sessions";
};

TEST_F(CreateDelete, ACreateThatFailsAtAnyStepLeavesNothing) {
  auto m = fresh();
  const auto steps = steps_of(root, [&] { ASSERT_TRUE(m->Create(Context(), "main")); });
  ASSERT_GE(steps.size(), 10u) << ::testing::PrintToString(steps);
  const std::vector<std::string> before = entries();

  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("failing " + steps[k - 1]);
    Result<std::shared_ptr<storage::Session>> made = fail(Error("not run"));
    {
      Faults full(fail_step(k));
      made = m->Create(Context(), "main");
    }
    if (!made) {
      EXPECT_EQ(entries(), before) << made.error().message();
      continue;
    }
    // Only a flush of a folder (the new one, the root) may fail without failing the create.
    const bool folder_flush = steps[k - 1] == "sync " || (steps[k - 1].starts_with("sync /") &&
                                                          steps[k - 1].find('/', 6) == std::string::npos);
    EXPECT_TRUE(folder_flush) << "succeeded past a failing step";
    EXPECT_TRUE(whole(*m, (*made)->ID()));
    ASSERT_TRUE(m->Delete(Context(), (*made)->ID()));
  }
}

TEST_F(CreateDelete, ADeleteIsWholeOrGone) {
  auto m = fresh();
  auto probe = m->Create(Context(), "main").value();
  const auto steps = steps_of(root, [&] { ASSERT_TRUE(m->Delete(Context(), probe->ID())); });
  ASSERT_EQ(steps.size(), 3u) << ::testing::PrintToString(steps);

  for (size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("failing " + steps[k - 1]);
    auto s = m->Create(Context(), "main").value();
    ASSERT_TRUE(s->Append(msg("user", "keep me")));
    Result<void> deleted = fail(Error("not run"));
    {
      Faults full(fail_step(k, EIO));
      deleted = m->Delete(Context(), s->ID());
    }
    if (!deleted) {
      EXPECT_TRUE(deleted.error().message().starts_with("remove session " + s->ID() + ": rename "))
          << deleted.error().message();
      EXPECT_TRUE(whole(*m, s->ID()));
      ASSERT_TRUE(m->Delete(Context(), s->ID()));
      continue;
    }
    EXPECT_FALSE(fs::exists(root + "/" + s->ID()));
    EXPECT_TRUE(m->List(Context()).value().empty());
  }
  // The removal that failed left its tombstone, out of every listing; the next start removes it.
  ASSERT_EQ(entries().size(), 1u);
  const std::string tombstone = root + "/" + entries()[0];
  EXPECT_TRUE(entries()[0].starts_with(".deleted-"));
  EXPECT_EQ(fresh()->Inspect(Context()).value(), storage::Report{});
  EXPECT_TRUE(entries().empty());
  const auto removed = log.records->with_message("[session] removed the folder of a deleted session");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(attr(removed[0], "path"), tombstone);
}

// What a crash leaves goes at the start-up census, each logged; a session folder that holds
// anything of the user's stays, and later censuses remove nothing.
TEST_F(CreateDelete, StartUpRemovesWhatACrashLeftHalfDone) {
  auto m = fresh();
  auto kept = m->Create(Context(), "main").value();
  ASSERT_TRUE(kept->Append(msg("user", "hello")));
  const std::string creating = root + "/.creating-6f1c0d4e-8a2b-4c3d-9e5f-a1b2c3d4e5f6";
  const std::string deleted = root + "/.deleted-0b8f3c1e-2f4a-4d5b-9c6d-7e8f9a0b1c2d-1a2b3c4d";
  const std::string unfinished = root + "/11111111-1111-4111-8111-111111111111";  // an older store's
  const std::string uploads = root + "/22222222-2222-4222-8222-222222222222";     // no transcript, a file
  for (const std::string& d : {creating, deleted, unfinished, uploads})
    ASSERT_TRUE(fs::make_dirs(d + "/workspace"));
  dir.write("sessions/.creating-6f1c0d4e-8a2b-4c3d-9e5f-a1b2c3d4e5f6/state.json", "{}");
  dir.write("sessions/11111111-1111-4111-8111-111111111111/state.json", "{\"version\":1}");
  dir.write("sessions/22222222-2222-4222-8222-222222222222/workspace/report.pdf", "mine");

  // A census taken before the start-up one removes nothing.
  (void)m->Census(Context());
  EXPECT_EQ(entries().size(), 5u);

  auto next = fresh();
  ASSERT_TRUE(next->Inspect(Context()));
  EXPECT_THAT(entries(), ::testing::UnorderedElementsAre(kept->ID(), uploads.substr(root.size() + 1)));
  EXPECT_TRUE(whole(*next, kept->ID()));
  std::vector<std::string> logged;
  for (const auto& r :
       log.records->with_message("[session] removed a session folder whose creation did not finish"))
    logged.push_back(attr(r, "path"));
  EXPECT_THAT(logged, ::testing::UnorderedElementsAre(creating, unfinished));
  EXPECT_EQ(log.records->with_message("[session] removed the folder of a deleted session").size(), 1u);

  ASSERT_TRUE(fs::make_dirs(creating));
  ASSERT_TRUE(next->Inspect(Context()));
  EXPECT_TRUE(fs::exists(creating)) << "only the start-up census removes";
}

}  // namespace
}  // namespace tessarune::filestore
