// The transcript: its header, reading, appending and the title rule.
#include <cerrno>
#include <thread>

#include "base/json.h"
#include "helpers.h"
#include "message/message.h"
#include "storage/filestore/files.h"
#include "storage/filestore/filestore.h"
#include "storage/filestore/session.h"
#include "support/nesting.h"

namespace tessarune::filestore {
namespace {

using testing::attr;
using testing::lines;
using testing::msg;
using testing::read;
using testing::write;

// These tests look at one transcript from two sides: session, the live object that appends and
// keeps messages in memory, and a second object from open_full or a new manager that has to learn
// everything from the file. A rule about storage holds only when both sides agree, so many tests
// append through the first and check through the second.
class Transcript : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    file = session_file("session.jsonl");
  }

  // Builds another FileSession over the same folder, so what it returns comes from disk and not
  // from the memory of session. The Result is handed back unopened because some tests expect the
  // open to fail.
  Result<std::shared_ptr<FileSession>> open_full() {
    return FileSession::openFullSession(dir / "sessions", session->ID(), "", log.logger);
  }

  // Gives the line without its newline, so callers that write it back must add one. The file must
  // still hold a first line, as at(0) throws on an empty list.
  std::string header() { return lines(file).at(0); }

  std::string file;
};

TEST_F(Transcript, NewFileIsOneHeaderLine) {
  const auto got = lines(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(read(file).ends_with("\n"));
  // The whole line is compared as text, which fixes the order of the keys and the lack of spaces
  // as well as the values.
  const std::string want = R"({"type":"header","version":1,"id":")" + session->ID() + R"(","created_at":")" +
                           session->CreatedAt().rfc3339() + R"(","message_kind":"message"})";
  EXPECT_EQ(got[0], want);
  EXPECT_TRUE(session->CreatedAt().rfc3339().ends_with("Z"));
  EXPECT_EQ(session->Len(), 0);
}

TEST_F(Transcript, BadHeadersFailTheOpen) {
  // Each row spoils the header in one way. The second row shows that a blank first line is not
  // skipped as later blank lines are: the header must be the very first line. Prefixes are
  // compared because the parser's own words follow "bad session header".
  const struct {
    std::string content;
    std::string want;  // a prefix
  } cases[] = {
      {"", "empty session file: " + file},
      {"\n{}\n", "bad session header in " + file + ": "},
      {"{\"type\":\"message\",\"version\":1,\"message_kind\":\"message\"}\n",
       "session file " + file + " does not start with a header"},
      {"{\"type\":\"header\",\"version\":2,\"message_kind\":\"message\"}\n",
       "session file " + file + " has version 2; tessarune expects 1"},
      {"{\"type\":\"header\",\"version\":1,\"message_kind\":\"event\"}\n",
       "cannot load session " + file +
           ": session file uses message_kind=\"event\"; tessarune only understands \"message\""},
  };
  for (const auto& c : cases) {
    write(file, c.content);
    auto r = open_full();
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // The manager opens the same file and puts "open session", the id and a colon in front of the
    // same error. It must not answer ErrSessionNotFound, or a caller could not tell a damaged
    // session from one that does not exist.
    auto via_manager = NewFileManager(dir / "sessions").value()->Get(Context(), session->ID());
    ASSERT_FALSE(via_manager);
    EXPECT_FALSE(is(via_manager.error(), storage::ErrSessionNotFound));
    EXPECT_EQ(via_manager.error().message(), "open session " + session->ID() + ": " + r.error().message());
  }
}

// Blank lines are skipped silently; lines that do not decode, and lines longer than any Append
// writes (from a file made elsewhere), are skipped and counted in one warning.
TEST_F(Transcript, BlankLinesSkippedAndDamagedLinesCountedOnce) {
  // In the first row two of the four lines are blank and do not count. The cut object does not
  // parse, and [1,2] is valid JSON but no message, which makes "2". In the second row the content
  // alone is kMaxTranscriptLine bytes, so the JSON around it takes the line over the limit.
  const struct {
    const char* name;
    std::string damaged;
    std::string count;
  } cases[] = {
      {"broken JSON", "\n   \n{\"role\":\"assistant\",\"content\":\n[1,2]\n", "2"},
      {"too long", framework::encode_message(*msg("user", std::string(kMaxTranscriptLine, 'h'))) + "\n", "1"},
  };
  const std::string head = header() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good message stands on each side of the damage, so the test also shows that reading goes
    // on after a skipped line, even one too long to be read whole.
    write(file, head + framework::encode_message(*msg("user", "one")) + "\n" + c.damaged +
                    framework::encode_message(*msg("assistant", "two")) + "\n");
    auto s = open_full();
    ASSERT_TRUE(s) << s.error().message();
    const auto got = (*s)->Messages(false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->content, "one");
    EXPECT_EQ(got[1]->content, "two");
    // The log keeps the records of earlier cases, so only the newest warning belongs to this one.
    const auto warnings = log.records->with_message("[session] skipped malformed message lines");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(attr(warnings.back(), "lines"), c.count);
    EXPECT_EQ(attr(warnings.back(), "path"), file);
  }
  EXPECT_EQ(log.records->with_message("[session] skipped malformed message lines").size(), 2u)
      << "one warning per reading";
}

// A line whose extra nests past the readers' bound is a damaged line, never followed down.
TEST_F(Transcript, AMessageNestedPastTheReadersBoundIsADamagedLine) {
  const std::string head = header();
  // The object of the message and the object in extra are two levels already, so the arrays supply
  // the rest: for a total of 10 levels, 8 nested arrays are written.
  for (const auto& n : tessarune::testing::kNestings) {
    SCOPED_TRACE(n.levels);
    // The message and its extra hold the value.
    write(file, head + "\n" + R"({"role":"user","content":"deep","extra":{"k":)" +
                    tessarune::testing::nested_arrays(n.levels - 2) + "}}\n");
    const auto warned = [&] {
      return log.records->with_message("[session] skipped malformed message lines").size();
    };
    // Warnings from earlier rounds stay in the log, so the count is taken before the open and
    // compared as a difference.
    const size_t before = warned();
    auto s = open_full();
    ASSERT_TRUE(s) << s.error().message();
    const auto got = (*s)->Messages(false);
    // A message nested too deep costs only its own line. The open itself still succeeds, here with
    // an empty list.
    ASSERT_EQ(got.size(), n.accepted ? 1u : 0u);
    if (n.accepted) {
      EXPECT_EQ(got[0]->content, "deep");
    }
    EXPECT_EQ(warned() - before, n.accepted ? 0u : 1u);
  }
}

TEST_F(Transcript, EffectiveViewStartsAtTheLastMarker) {
  auto summary = msg("user", "summary of the trip so far");
  // The stamp must be on the message before it is appended, since it is what makes the message a
  // marker in the file too. Superseded is 2 to match "one" and "two", the messages ahead of it.
  message::StampCompaction(summary, {.Superseded = 2, .SavedTokens = 100, .At = Time::from_unix(1700000000)});
  ASSERT_TRUE(session->Append(msg("user", "one")));
  ASSERT_TRUE(session->Append(msg("assistant", "two")));
  ASSERT_TRUE(session->Append(summary));
  ASSERT_TRUE(session->Append(msg("user", "four")));

  // The object that appended and one that read the file agree.
  auto fresh = NewFileManager(dir / "sessions").value()->Get(Context(), session->ID()).value();
  for (const auto& s : {session, fresh}) {
    const auto all = s->Messages(false);
    ASSERT_EQ(all.size(), 4u);
    // Of the four stored messages the marker is at index 2, so the effective view holds indexes 2
    // and 3. The marker itself is kept, because its summary stands in for what was dropped.
    const auto effective = s->Messages(true);
    ASSERT_EQ(effective.size(), 2u);
    EXPECT_EQ(effective[0]->content, "summary of the trip so far");
    EXPECT_TRUE(message::IsCompaction(effective[0]));
    EXPECT_EQ(effective[1]->content, "four");
  }
}

// A full disk in the middle of a message's line: the append fails, the file holds what it held,
// and once there is room again the next message is whole and every line reads back.
TEST_F(Transcript, AFailedAppendLeavesNoPartOfItsLine) {
  ASSERT_TRUE(session->Append(msg("user", "one")));
  const std::string before = read(file);
  {
    // The fault is in force while full lives, so the closing brace is what makes room on the disk
    // again. Only writes to the transcript fail, and half of the bytes get through first, so the
    // append has something to take back.
    testing::Faults full([&](Step step, const std::string& path, size_t bytes) {
      return step == Step::write && path == file ? Fault{.err = ENOSPC, .written = bytes / 2} : Fault{};
    });
    auto r = session->Append(msg("assistant", std::string(4000, 'a')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "append message: append to " + file + ": no space left on device");
  }
  // About 2000 bytes of the failed line had reached the file and must be gone again. The length
  // stays 1, so memory and file still agree after the failure.
  EXPECT_EQ(read(file), before);
  EXPECT_EQ(session->Len(), 1);
  ASSERT_TRUE(session->Append(msg("assistant", "two")));
  const auto got = open_full().value()->Messages(false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->content, "two");
  // A leftover half line would show up here as a warning, even if both good messages were read.
  EXPECT_TRUE(log.records->with_message("[session] skipped malformed message lines").empty());
}

TEST_F(Transcript, ListsHandedOutAreCopies) {
  ASSERT_TRUE(session->Append(msg("user", "one")));
  EXPECT_EQ(session->Len(), 1);
  // The added message goes into the caller's vector only. The elements are message pointers, so
  // this shows that the list is separate and says nothing of the messages it points to.
  auto first = session->Messages(false);
  first.push_back(msg("user", "not stored"));
  EXPECT_EQ(session->Messages(false).size(), 1u);
}

TEST_F(Transcript, AppendRefusals) {
  // A null message is an ordinary error result, not a crash.
  auto none = session->Append(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot append a nil message");
  // Append does not create a missing transcript. A file made at this point would start with a
  // message in place of the header, and such a file is refused on opening.
  ASSERT_TRUE(fs::remove(file));
  auto gone = session->Append(msg("user", "x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "append message: open " + file + ": no such file or directory");
  EXPECT_EQ(session->Len(), 0) << "memory is unchanged";
}

// The reader reads every line Append writes: a message of 9 MiB survives a restart.
TEST_F(Transcript, ALargeMessageIsReadBackAfterARestart) {
  // That is 9437184 bytes, well under the 67108864 a line may hold. The short message after it
  // shows that the reader finds the start of the next line.
  const std::string big(9 * 1024 * 1024, 'p');
  ASSERT_TRUE(session->Append(msg("user", "one")));
  ASSERT_TRUE(session->Append(msg("user", big)));
  ASSERT_TRUE(session->Append(msg("assistant", "three")));
  auto fresh = NewFileManager(dir / "sessions").value()->Get(Context(), session->ID());
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto got = (*fresh)->Messages(false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->content, big);
  EXPECT_EQ(got[2]->content, "three");
}

// Append refuses a message longer than a line the reader reads, and writes nothing of it.
TEST_F(Transcript, AppendRefusesALineLongerThanTheReaderReads) {
  ASSERT_TRUE(session->Append(msg("user", "one")));
  const std::string before = read(file);
  // The content alone fills the limit, so the encoded line with its keys and quotes is certain to
  // exceed it.
  auto huge = msg("user", std::string(kMaxTranscriptLine, 'h'));
  // The error names the encoded size without the newline, so the expected number comes from the
  // same encoder.
  const size_t bytes = framework::encode_message(*huge).size();
  auto r = session->Append(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "append message: the message takes " + std::to_string(bytes) +
                                     " bytes as a transcript line, more than the 67108864 a line may hold");
  EXPECT_EQ(read(file), before);
  EXPECT_EQ(session->Len(), 1);
  // A new manager has only the file to go by, so this counts what was really stored.
  EXPECT_EQ(NewFileManager(dir / "sessions").value()->Get(Context(), session->ID()).value()->Len(), 1);
}

// A header naming another session (a copied folder) or no valid id at all never moves the paths.
TEST_F(Transcript, HeaderIDNeverChangesTheFolder) {
  const auto other = manager->Create(Context(), "main").value();
  // The first id is valid but belongs to another session, and the second is no id at all. In both
  // cases the folder decides who the session is, and the header's id only leads to a warning.
  for (const std::string& header_id : {other->ID(), std::string("../../escape")}) {
    json::Json h = json::parse(header()).value();
    // Only the id is changed. The type, version and message kind stay right, so the open gets past
    // the header checks.
    h["id"] = header_id;
    write(file, h.dump() + "\n");
    auto s = open_full().value();
    EXPECT_EQ(s->ID(), session->ID());
    ASSERT_TRUE(s->Append(msg("user", "stays here")));
    EXPECT_EQ(lines(file).size(), 2u);
    // The other session's transcript still has its header line and nothing more, so the message
    // did not follow the id in the header.
    EXPECT_EQ(lines(dir / ("sessions/" + other->ID() + "/session.jsonl")).size(), 1u);
    EXPECT_EQ(s->Workspace(), dir / ("sessions/" + session->ID() + "/workspace"));

    const auto warnings = log.records->with_message(
        "[session] transcript header id differs from its directory; keeping the directory's id");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(attr(warnings.back(), "session"), session->ID());
    EXPECT_EQ(attr(warnings.back(), "headerID"), header_id);
  }
  const auto last = log.records->with_message(
      "[session] transcript header id differs from its directory; keeping the directory's id");
  // The loop ends with the invalid id, so the last warning is about that one and also says why the
  // id was refused.
  EXPECT_EQ(attr(last.back(), "err"), "session id \"../../escape\" contains path separators");
  // Taken from the session's own folder, "../../escape" would lead to this path.
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(TitleRule, Table) {
  // In UTF-8 these 60 characters take 120 bytes. The title limit counts characters, so this text
  // fits whole, and one more character cuts it back to 60 with dots added.
  const std::string sixty_multibyte = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  auto image_only = msg("user", "");
  // A user message with an image but no text gives nothing to build a title from, so the default
  // title is used.
  image_only->user_input_multi_content.push_back({.type = "image_url"});
  // The limit is 60 characters before the dots: 82 letters become 60 plus "...", 63 in all. The
  // row with spaces is 2 + 56 + 2 = 60, so it fits and comes back untrimmed. Assistant messages
  // are passed over, and an empty list gives the default.
  const struct {
    std::vector<framework::MessagePtr> messages;
    std::string want;
  } cases[] = {
      {{msg("user", std::string(82, 'a'))}, std::string(60, 'a') + "..."},
      {{msg("user", "  " + std::string(56, 'b') + "  ")}, "  " + std::string(56, 'b') + "  "},
      {{msg("user", sixty_multibyte)}, sixty_multibyte},
      {{msg("user", sixty_multibyte + "x")}, sixty_multibyte + "..."},
      {{image_only}, "New Session"},
      {{msg("assistant", "hello"), msg("user", "hi there")}, "hi there"},
      {{}, "New Session"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleOf(c.messages), c.want);
}

TEST_F(Transcript, FirstUserMessageTitlesTheSession) {
  ASSERT_TRUE(session->Append(msg("assistant", "welcome")));
  // A message from the assistant leaves the title empty; the default title is not stored in its
  // place.
  EXPECT_EQ(session->Title(), "");
  ASSERT_TRUE(session->Append(msg("user", "Plan a trip to Lisbon")));
  ASSERT_TRUE(session->Append(msg("user", "and then Porto")));
  EXPECT_EQ(session->Title(), "Plan a trip to Lisbon");
  const json::Json state = json::parse(read(dir / ("sessions/" + session->ID() + "/state.json"))).value();
  EXPECT_EQ(state["title"], "Plan a trip to Lisbon");
  // The title was set by the second append, when there were two messages. The third did not
  // rewrite state.json, so the count on disk may lag behind the transcript.
  EXPECT_EQ(state["message_count"], 2) << "written with the title, not on every append";
}

// Appending after a write that was cut short: the damaged line is ended first, so the new message
// is read back and only the damaged line is lost.
TEST_F(Transcript, AppendAfterACutShortLine) {
  ASSERT_TRUE(session->Append(msg("user", "one")));
  // The fragment has no newline at its end, and it is written behind the back of session, which
  // therefore has to look at the file itself when it appends.
  write(file, read(file) + R"({"role":"assistant","cont)");
  ASSERT_TRUE(session->Append(msg("user", "three")));
  const auto got = open_full().value()->Messages(false);
  // Without a newline put in first, "three" would be joined to the fragment, and both would be
  // lost as one damaged line.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->content, "three");
}

// A first reading of the file racing appends never holds a message twice.
TEST_F(Transcript, FirstReadRacingAppendsHoldsEachMessageOnce) {
  // Thread timing differs from run to run, so the race is tried 20 times. Each round needs a new
  // session, because only the first reading of a file can meet appends in this way.
  for (int round = 0; round < 20; ++round) {
    auto s = manager->Create(Context(), "main").value();
    constexpr int kMessages = 50;
    std::thread writer([&] {
      for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(s->Append(msg("user", std::to_string(i))));
    });
    // The lists are thrown away; the calls are there to set off the first reading while the writer
    // is busy. A message already in the file could then be taken in twice, once by the reading and
    // once by its own append.
    std::thread reader([&] {
      for (int i = 0; i < kMessages; ++i) (void)s->Messages(false);
    });
    writer.join();
    reader.join();
    const auto got = s->Messages(false);
    // Both threads have ended, so exactly 50 messages must be there: more would mean duplicates,
    // fewer a loss. One thread did all the appending, so their order is known as well.
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages)) << "round " << round;
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i]->content, std::to_string(i));
    EXPECT_EQ(s->Len(), kMessages);
  }
}

}  // namespace
}  // namespace tessarune::filestore
