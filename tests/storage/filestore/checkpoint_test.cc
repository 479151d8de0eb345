// The checkpoint store: the envelope, corrupt files set aside, the older flat folder.
#include "storage/filestore/checkpoint.h"

#include "helpers.h"

namespace tessarune::filestore {
namespace {

using testing::attr;
using testing::Log;
using testing::read;
using testing::TempDir;
using testing::write;

const std::string kID = "0b8f3c1e-2f4a-4d5b-9c6d-7e8f9a0b1c2d";

// Copies byte for byte, so zero and high bytes pass through. A bare literal is cut at its first
// zero, since string_view measures it that way; a payload holding zeros must come in as a sized
// string.
std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::string text_of(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// "CKPT", a version byte and an 8-byte big-endian length.
std::string header(uint8_t version, uint64_t length) {
  // The result is 4 + 1 + 8 = 13 bytes, the least a non-empty checkpoint file can hold. A length
  // of 6 comes out as seven zero bytes and then 0x06, the highest byte first.
  std::string h = "CKPT";
  h += static_cast<char>(version);
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
  return h;
}

class Checkpoints : public ::testing::Test {
 protected:
  // The session's folder: the store makes its "checkpoints" folder in it, never the folder itself.
  void SetUp() override { ASSERT_TRUE(fs::make_dirs(dir / ("sessions/" + kID))); }
  // Each call builds a separate store over the same folders and the same log, so a later store
  // sees what an earlier one left on disk, and the records add up within a test. An empty legacy
  // means no older folder is asked.
  fileCheckpointStore store(std::string legacy = "") {
    return fileCheckpointStore(dir / "sessions", kID, std::move(legacy), log.logger);
  }
  std::string current() { return dir / ("sessions/" + kID + "/checkpoints/" + kID + ".ckpt"); }
  std::string legacy() { return dir / ("checkpoints/" + kID + ".ckpt"); }

  TempDir dir;
  Log log;
};

TEST_F(Checkpoints, RoundTripInTheEnvelope) {
  auto s = store();
  EXPECT_EQ(s.get(Context(), kID).value(), std::nullopt);
  // The explicit 16 counts the 14 characters of JSON plus a zero byte and 0xff. Without it the
  // string would end at the zero, and the test would no longer show that the payload is treated as
  // raw bytes.
  const std::string payload("{\"format\":\"x\"}\0\xff", 16);
  ASSERT_TRUE(s.set(Context(), kID, bytes(payload)));
  EXPECT_EQ(read(current()), header(1, payload.size()) + payload);
  EXPECT_FALSE(fs::exists(current() + ".ckpt.tmp"));
  auto got = s.get(Context(), kID).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), payload);
  ASSERT_TRUE(s.del(Context(), kID));
  EXPECT_FALSE(fs::exists(current()));
  ASSERT_TRUE(s.del(Context(), kID)) << "nothing to delete is no error";
}

TEST_F(Checkpoints, EmptyPayloads) {
  // Both a bare 13-byte envelope of length 0 and a file of no bytes count as a stored, empty
  // payload. That differs from an absent checkpoint, which is nullopt, so the optional is checked
  // before its content.
  for (const std::string& content : {header(1, 0), std::string()}) {
    write(current(), content);
    auto got = store().get(Context(), kID).value();
    ASSERT_TRUE(got) << content.size() << " bytes";
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(Checkpoints, BadFilesAreSetAsideAndTheLegacyFolderAsked) {
  // Each content breaks one rule and keeps the others, so the cause names the check under test.
  // The first is one byte short of the 13-byte header; the third has a matching length of 2,
  // leaving only the version wrong; the last promises 5 bytes and brings 2.
  const struct {
    std::string content;
    std::string cause;
  } cases[] = {
      {header(1, 0).substr(0, 12), "malformed checkpoint: truncated header (12 bytes)"},
      {"CKPX" + header(1, 2).substr(4) + "ab", "malformed checkpoint: bad magic \"CKPX\""},
      {header(2, 2) + "ab", "malformed checkpoint: unsupported version 2"},
      {header(1, 5) + "ab", "malformed checkpoint: length mismatch, header says 5, have 2"},
  };
  // Written once, before the loop: reading from this folder leaves the file in place, so it can
  // answer for every case.
  write(legacy(), header(1, 6) + "legacy");
  for (const auto& c : cases) {
    write(current(), c.content);
    auto got = store(dir / "checkpoints").get(Context(), kID).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "legacy") << c.cause;
    EXPECT_FALSE(fs::exists(current()));
    // The file is moved with its bytes unchanged, and each pass replaces the .corrupt file of the
    // pass before.
    EXPECT_EQ(read(current() + ".corrupt"), c.content);
    const auto warnings = log.records->with_message("[checkpoint] session is corrupt; quarantined");
    ASSERT_FALSE(warnings.empty());
    // The log gathers warnings over the whole loop, so only the last one belongs to this case.
    EXPECT_EQ(attr(warnings.back(), "cause"), c.cause);
    EXPECT_EQ(attr(warnings.back(), "path"), current() + ".corrupt");
  }
  // Without a legacy folder a bad file is simply absent.
  write(current(), "junk!");
  // The legacy file from above is still on disk, so nullopt also shows that a store given no
  // legacy folder doesn't look there.
  EXPECT_EQ(store().get(Context(), kID).value(), std::nullopt);
}

TEST_F(Checkpoints, LegacyFolderIsReadAndCleanedButNeverWritten) {
  write(legacy(), header(1, 3) + "old");
  auto s = store(dir / "checkpoints");
  auto got = s.get(Context(), kID).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "old");
  const auto info = log.records->with_message("[checkpoint] read a checkpoint from the legacy directory");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(attr(info[0], "session"), kID);
  EXPECT_EQ(attr(info[0], "path"), legacy());
  EXPECT_TRUE(fs::exists(legacy())) << "read in place";

  ASSERT_TRUE(s.set(Context(), kID, bytes("new")));
  // A set goes to the session's own file alone, so the two copies now differ and the order in
  // which get asks them decides the answer.
  EXPECT_EQ(read(legacy()), header(1, 3) + "old");
  EXPECT_EQ(text_of(*s.get(Context(), kID).value()), "new") << "the session's own file wins";
  // Both copies have to go: if the legacy file stayed, the next get would fall back to it and
  // bring "old" back after the delete.
  ASSERT_TRUE(s.del(Context(), kID));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_FALSE(fs::exists(legacy()));

  // The session's own file is gone by now, so get reaches the legacy folder. Four bytes are too
  // few for a header, and a corrupt legacy file is set aside next to itself just like a current
  // one.
  write(legacy(), "CKPT");
  EXPECT_EQ(s.get(Context(), kID).value(), std::nullopt);
  EXPECT_EQ(read(legacy() + ".corrupt"), "CKPT");
}

TEST_F(Checkpoints, InvalidKeysTouchNoFile) {
  auto s = store(dir / "checkpoints");
  // One key climbs out of the folder, one is no uuid and one is empty. All three operations must
  // refuse each of them before any path is built from it.
  for (const std::string& key : {"../" + kID, std::string("x"), std::string("")}) {
    auto g = s.get(Context(), key);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().message().starts_with("invalid checkpoint id: session id ")) << g.error().message();
    EXPECT_FALSE(s.set(Context(), key, bytes("x")));
    EXPECT_FALSE(s.del(Context(), key));
  }
  // SetUp made this folder empty. A refused set must not even have made the "checkpoints" folder
  // inside it.
  EXPECT_TRUE(fs::list_dir(dir / ("sessions/" + kID)).value().empty());
  EXPECT_FALSE(fs::exists(dir / "checkpoints"));
}

TEST_F(Checkpoints, FailedQuarantineLeavesTheFileAndCountsItAbsent) {
  write(current(), "bad");
  ASSERT_TRUE(fs::make_dirs(current() + ".corrupt/full"));  // a non-empty folder cannot be renamed over
  // A quarantine that fails is logged, not returned: get still succeeds with nullopt, so the
  // caller sees the same result as for a missing checkpoint.
  EXPECT_EQ(store().get(Context(), kID).value(), std::nullopt);
  EXPECT_EQ(read(current()), "bad");
  const auto errors = log.records->with_message("[checkpoint] session is corrupt and quarantine failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::kError);
  // The record names the original path because the file never moved; after a successful quarantine
  // the path is the .corrupt one.
  EXPECT_EQ(attr(errors[0], "path"), current());
  EXPECT_NE(attr(errors[0], "err"), "");
}

TEST(CheckpointEnvelope, Decoding) {
  // No bytes at all has an error of its own, apart from malformed, which lets a caller treat an
  // empty file differently from a damaged one.
  EXPECT_TRUE(is(decodeCheckPoint({}).error(), errEmptyCheckpoint));
  const auto bad = decodeCheckPoint(bytes("CKPT\x01"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), errMalformedCheckpoint));
  EXPECT_EQ(bad.error().message(), "malformed checkpoint: truncated header (5 bytes)");
  const auto good = encodeCheckPoint(bytes("abc"));
  // 13 bytes of header and 3 of payload.
  EXPECT_EQ(good.size(), 16u);
  EXPECT_EQ(text_of(std::vector<std::byte>(decodeCheckPoint(good)->begin(), decodeCheckPoint(good)->end())),
            "abc");
}

}  // namespace
}  // namespace tessarune::filestore
