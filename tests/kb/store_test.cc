/*
 * Exercises the index store against real files in temporary directories: opening or refusing a
 * directory, decoding the binary sidecar, pinning model and dimension, following files that
 * another writer replaced, and keeping indexing runs apart. A test usually puts bytes on disk,
 * opens the directory with NewStore and reads the state back through the accessors, so the files
 * carry the state from step to step. Sidecar bytes are also encoded and decoded directly, with no
 * store involved. The run-lock tests bring in a second process, which must report its lock before
 * the competing StartRun, and eight threads that compete within this one.
 */
#include "kb/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/ids.h"
#include "fixtures.h"
#include "kb/internal.h"
#include "support/nesting.h"
#include "support/temp_dir.h"

namespace tessarune::kb {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::TempDir;
using testing::Helper;
using testing::Recorder;

// Counts directory entries, so the result includes "." and ".." and the descriptor that opendir
// itself uses. That surplus is the same on each call, which means only the difference between two
// counts says anything about leaked descriptors.
size_t open_fds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Renders a one-entry catalog that a store of this build accepts: IndexVersion has to be 2, since
// another extraction version is refused at opening. The revision is the part callers vary, to tell
// which file a store has loaded.
std::string catalog_text(int64_t revision, std::string_view extra = "") {
  Catalog cat;
  cat.Header = {.Corpus = "docs", .Revision = revision, .Writer = "abcdef", .IndexVersion = 2};
  cat.Entries = {Entry{.Path = "a.md", .Title = "A"}};
  return RenderCatalog(cat) + std::string(extra);
}

// Opening creates the directory, parents included, and the two lock files, but no data files. An
// index that was never committed therefore has neither a catalog nor a sidecar on disk, while the
// store still reports a filled-in header at revision 0.
TEST(NewStore, NewDirectoryServesAnEmptyIndex) {
  TempDir tmp;
  const std::string dir = tmp / "kb/default";
  auto store = NewStore(dir);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE(fs::exists(dir + "/.lock.run"));
  EXPECT_TRUE(fs::exists(dir + "/.lock.write"));
  EXPECT_FALSE(fs::exists(dir + "/catalog.md"));
  EXPECT_FALSE(fs::exists(dir + "/" + std::string(kSidecarName)));
  EXPECT_EQ((*store)->Dir(), dir);

  const Catalog cat = (*store)->Catalog();
  EXPECT_EQ(cat.Header.IndexVersion, 2);
  // The writer id is random, so only its form can be checked: six lowercase hex digits.
  EXPECT_EQ(cat.Header.Writer.size(), 6u);
  EXPECT_EQ(cat.Header.Writer.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(cat.Header.Created.is_zero());
  EXPECT_EQ(cat.Header.Revision, 0);
  EXPECT_TRUE(cat.Entries.empty());
  EXPECT_EQ((*store)->Sidecar(), Derived{});
  EXPECT_TRUE(Close(*store));
  // Closing a null store counts as success, so a caller can close without testing the pointer
  // first.
  EXPECT_TRUE(Close(nullptr));
}

// A refusal happens after the lock files were opened, so each failing path has to close them
// again. The exact messages matter too, as they tell the user which directory to remove.
TEST(NewStore, RefusalsCloseBothLocks) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string catalog;
    std::string want;
  };
  const std::string dir = tmp.path();
  const std::string cat_path = dir + "/catalog.md";
  const std::vector<Case> cases = {
      {"another extraction version", "# Knowledge Base Catalog\n> extraction rule v3\n",
       "kb: " + cat_path + " was written by extraction rules v3 but this build understands v2; remove " +
           dir + " and re-run `tessarune kb index`"},
      {"not a catalog", "# Notes\n",
       "kb: parse " + cat_path +
           ": kb: not a catalog file: \"# Knowledge Base Catalog\" or \"# \u77e5\u8bc6\u5e93\u76ee\u5f55\" "
           "not "
           "found"},
  };
  for (const Case& c : cases) {
    tmp.write("catalog.md", c.catalog);
    // Taken after the catalog is written and directly before NewStore, so a difference can only
    // come from the refused opening.
    const size_t before = open_fds();
    auto store = NewStore(dir);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().message(), c.want) << c.name;
    EXPECT_EQ(open_fds(), before) << c.name << ": both lock files are closed again";
  }
  auto empty = NewStore("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "kb: store dir must not be empty");
  // A regular file stands where a parent directory is needed, so creating "file/sub" fails
  // whatever the permissions of the user running the test.
  tmp.write("file", "x");
  auto blocked = NewStore(tmp / "file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("kb: create store dir: ")) << blocked.error().message();
}

// This catalog has a revision but no extraction rule line, so no version is stated. It is read as
// version 2 instead of being refused as another build's, and the rest of the header still counts.
TEST(NewStore, VersionZeroReadsAsTwo) {
  TempDir tmp;
  tmp.write("catalog.md", "# Knowledge Base Catalog\n> rev 4\n");
  auto store = NewStore(tmp.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Catalog().Header.IndexVersion, 2);
  EXPECT_EQ((*store)->Catalog().Header.Revision, 4);
}

// Picks values that a careless encoding would lose: a negative time, a size beyond 32 bits (2 to
// the 40th), a negative zero, the smallest denormal float, and a path and title that are not valid
// UTF-8. The second entry leaves its vector unset, so the empty case is covered as well.
Derived sample_record() {
  Derived d{.IndexVersion = 2, .Model = "openai/emb", .Dim = 3};
  d.Entries["a.md"] = {.WroteTitle = "A",
                       .WroteSummary = "sum",
                       .ObsSummary = "hand",
                       .ObsMTime = -5,
                       .ObsSize = 1LL << 40,
                       .EmbedText = "A\nsum",
                       .Vector = std::vector<float>{1.5f, -0.0f, std::numeric_limits<float>::denorm_min()}};
  d.Entries["caf\xe9/\xff.md"] = {.WroteTitle = "bad \xfe bytes", .EmbedText = ""};
  return d;
}

TEST(Sidecar, RoundTripsEveryField) {
  const Derived d = sample_record();
  auto back = decode_sidecar(encode_sidecar(d));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, d);
  const auto v = back->Entries.at("a.md").Vector.values();
  // As floats, -0.0f and 0.0f compare equal, so a check by value alone could pass after the sign
  // was lost.
  EXPECT_TRUE(std::signbit(v[1])) << "the bits survive, not only the value";
  EXPECT_TRUE(back->Entries.at("caf\xe9/\xff.md").Vector.empty());
}

// A sidecar that is cut, damaged, foreign or of another build opens as empty, with a warning, and
// the store still opens.
TEST(Sidecar, UnusableFilesCountAsEmpty) {
  // The damaged variants all start from one valid encoding, so each case differs from a readable
  // file in a single respect.
  const std::string good = encode_sidecar(sample_record());
  Derived other_build = sample_record();
  other_build.IndexVersion = 3;
  std::string flipped = good;
  // The payload is the last part of the file, so the seventh byte from the end lies in it. Length
  // and header stay correct, and the checksum is what gives the change away.
  flipped[flipped.size() - 7] ^= 0x10;
  std::string other_format = good;
  // Byte 11 is the last of the 12 leading bytes, the ones deep_sidecar copies unchanged. Changing
  // it makes the file a foreign format while length, checksum and payload still agree.
  other_format[11] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    std::string warning;
  };
  // Cutting 9 bytes leaves the payload shorter than its stated length. Keeping 30 bytes stops
  // inside the checksum, which covers bytes 20 to 51. The last case is different in kind: it
  // decodes without error and is turned down only because its version is 3 and not 2.
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 9),
       "[kb] sidecar is unreadable, vectors will be rebuilt next run"},
      {"header only", good.substr(0, 30), "[kb] sidecar is unreadable, vectors will be rebuilt next run"},
      {"a flipped bit", flipped, "[kb] sidecar is unreadable, vectors will be rebuilt next run"},
      {"another format", other_format, "[kb] sidecar is unreadable, vectors will be rebuilt next run"},
      {"random bytes", "\x93\x01garbage that is no sidecar at all",
       "[kb] sidecar is unreadable, vectors will be rebuilt next run"},
      {"another build", encode_sidecar(other_build),
       "[kb] sidecar was written by another build; vectors will be rebuilt"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    tmp.write(kSidecarName, c.bytes);
    auto log = std::make_shared<Recorder>();
    auto store = NewStore(tmp.path(), {WithLogger(logging::Logger(log))});
    ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error().message();
    EXPECT_EQ((*store)->Sidecar(), Derived{}) << c.name;
    const auto records = log->records();
    // Exactly one record: the fallback must be reported once, and opening an otherwise empty
    // directory must log nothing else.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, logging::kWarn);
    EXPECT_EQ(records[0].message, c.warning) << c.name;
    // The two warnings carry different details. A version mismatch names both versions, while an
    // unreadable file passes on the decoding error.
    if (c.name == "another build") {
      EXPECT_EQ(records[0].attr("written_by_version"), "3");
      EXPECT_EQ(records[0].attr("this_build_version"), "2");
    } else {
      EXPECT_FALSE(records[0].attr("err").empty()) << c.name;
    }
  }
}

// A sidecar whose record (well formed, checksum and all) carries a member nesting `levels` deep.
std::string deep_sidecar(size_t levels) {
  std::string payload;
  nlohmann::json::to_cbor(
      {{"index_version", 2}, {"model", "openai/emb"}, {"dim", 3}, {"entries", nlohmann::json::object()}},
      payload);
  // In CBOR the first byte of a small map holds its member count: A4 for the four members just
  // written, A5 for five. Without this change the appended member would be trailing bytes after a
  // complete record.
  payload[0] = '\xA5';  // one member more: the record holds the deep one
  // 64 announces a four-byte text, the key "deep". The literal is split after it because a hex
  // escape would also swallow the "dee" that follows. Each 81 opens an array of one element and 80
  // is the empty innermost array: for levels = 4 that is 81 81 80, three arrays inside the map.
  payload +=
      "\x64"
      "deep" +
      std::string(levels - 2, '\x81') + '\x80';
  // The layout is 12 leading bytes, the payload length in 8 bytes with the highest first, the
  // 32-byte SHA-256 of the payload, then the payload. A payload of 300 bytes gives a length ending
  // in 01 2C.
  std::string file = encode_sidecar(Derived{}).substr(0, 12);
  for (int shift = 56; shift >= 0; shift -= 8) file += static_cast<char>((payload.size() >> shift) & 0xFF);
  Sha256 digest;
  digest.update(payload);
  return file + digest.digest() + payload;
}

TEST(Sidecar, NestingPastTheReadersBoundCountsAsUnreadable) {
  for (const auto& n : tessarune::testing::kNestings) {
    SCOPED_TRACE(n.levels);
    auto decoded = decode_sidecar(deep_sidecar(n.levels));
    if (n.accepted) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->Model, "openai/emb");
      continue;
    }
    ASSERT_FALSE(decoded);
    // The message proves that the nesting bound stopped the decoding. A mistake in the hand-built
    // length or checksum would fail with another text.
    EXPECT_EQ(decoded.error().message(), "sidecar payload: cbor: nesting deeper than 10000 levels");
    TempDir tmp;
    tmp.write(kSidecarName, deep_sidecar(n.levels));
    auto log = std::make_shared<Recorder>();
    auto store = NewStore(tmp.path(), {WithLogger(logging::Logger(log))});
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->Sidecar(), Derived{});
    ASSERT_EQ(log->records().size(), 1u);
    EXPECT_EQ(log->records()[0].message, "[kb] sidecar is unreadable, vectors will be rebuilt next run");
  }
}

// A directory in the sidecar's place exists but cannot be read. Unlike damaged content, which
// counts as empty, a failing read makes NewStore itself fail.
TEST(Sidecar, UnreadableFileFailsTheOpening) {
  TempDir tmp;
  ASSERT_TRUE(fs::make_dirs(tmp / std::string(kSidecarName)));
  auto store = NewStore(tmp.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with("kb: read " + tmp / std::string(kSidecarName) + ": "))
      << store.error().message();
}

// An empty model, or a dimension of zero or less, states nothing and so never conflicts. A stated
// value has to equal the stored one, and a refusal leaves the stored identity as it was.
TEST(SetIdentity, RefusesAnotherModelOrDimension) {
  TempDir tmp;
  Derived stored{.Model = "prov/emb", .Dim = 1024};
  const std::string dir = tmp.path();
  struct Case {
    std::string model;
    int64_t dim;
    std::string error;  // "" for success
    std::string want_model;
    int64_t want_dim;
  };
  const std::vector<Case> cases = {
      {"prov/emb", 0, "", "prov/emb", 1024},
      {"", 0, "", "prov/emb", 1024},
      {"", -3, "", "prov/emb", 1024},
      {"prov/emb", 1024, "", "prov/emb", 1024},
      {"other/emb", 0,
       "kb: index at " + dir +
           " was built with model prov/emb but the config says other/emb; vectors from different models are "
           "not "
           "comparable \u2014 delete the index directory " +
           dir + " and re-run `tessarune kb index`",
       "prov/emb", 1024},
      {"prov/emb", 768,
       "kb: index at " + dir +
           " was built with dim 1024 but the config declares 768; vectors from different dimensions are not "
           "comparable \u2014 delete the index directory " +
           dir + " and re-run `tessarune kb index`",
       "prov/emb", 1024},
  };
  for (const Case& c : cases) {
    // Each case gets a rewritten sidecar and a new store, so an identity set by one case cannot
    // affect the next.
    tmp.write(kSidecarName, encode_sidecar(stored));
    auto store = NewStore(dir).value();
    auto r = store->SetIdentity(c.model, c.dim);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.model << " " << c.dim << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.model << " " << c.dim;
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(store->Sidecar().Model, c.want_model);
    EXPECT_EQ(store->Sidecar().Dim, c.want_dim);
  }
  // A stored dimension of 0 means it is not known yet, so 768 is adopted here, where the same call
  // against a stored 1024 is refused.
  stored.Dim = 0;
  tmp.write(kSidecarName, encode_sidecar(stored));
  auto store = NewStore(dir).value();
  ASSERT_TRUE(store->SetIdentity("prov/emb", 768));
  EXPECT_EQ(store->Sidecar().Dim, 768);
  EXPECT_EQ(tmp.read(kSidecarName), encode_sidecar(stored)) << "nothing is written until a commit";
}

TEST(Reload, FollowsTheFileAndKeepsTheLastGoodState) {
  TempDir tmp;
  auto store = NewStore(tmp.path()).value();
  // Sets an identity in memory only. The loads below replace it, first with the other writer's
  // record and at the end with the zero record.
  ASSERT_TRUE(store->SetIdentity("prov/emb", 4));

  // Another writer replaces both files (as a commit of another process does).
  Derived other{.Model = "prov/emb", .Dim = 4};
  other.Entries["a.md"] = {.EmbedText = "A", .Vector = std::vector<float>{1, 2, 3, 4}};
  // No accessor runs between the two replacements, so the store meets both new files together at
  // its next read.
  ASSERT_TRUE(persist::AtomicWrite(tmp / std::string(kSidecarName), encode_sidecar(other), ".tmp"));
  ASSERT_TRUE(persist::AtomicWrite(tmp / "catalog.md", catalog_text(5), ".tmp"));
  EXPECT_EQ(store->Catalog().Header.Revision, 5);
  EXPECT_EQ(store->Sidecar(), other);
  // Docs joins the two files by path: the entry comes from the catalog and its vector from the
  // sidecar.
  const auto docs = store->Docs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Entry.Path, "a.md");
  EXPECT_EQ(docs[0].Vector, Vector(std::vector<float>{1, 2, 3, 4}));

  tmp.write("catalog.md", "garbage that does not parse");
  EXPECT_EQ(store->Catalog().Header.Revision, 5) << "a file that does not parse keeps the last good catalog";
  EXPECT_EQ(store->Entries().size(), 1u);
  ASSERT_TRUE(fs::remove(tmp / "catalog.md"));
  EXPECT_EQ(store->Catalog().Header.Revision, 5) << "a deleted file keeps the last state";

  // Without a sidecar a reload gives the zero record, replacing the identity set in memory.
  ASSERT_TRUE(fs::remove(tmp / std::string(kSidecarName)));
  ASSERT_TRUE(persist::AtomicWrite(tmp / "catalog.md", catalog_text(60), ".tmp"));
  EXPECT_EQ(store->Catalog().Header.Revision, 60);
  EXPECT_EQ(store->Sidecar(), Derived{.IndexVersion = 0});
  EXPECT_FALSE(store->derOf("a.md").has_value());
}

TEST(Files, TmpSuffixAndRetriedReads) {
  for (int i = 0; i < 20; ++i) {
    const std::string s = newTmpSuffix();
    // Thirteen characters are the five of ".tmp." and eight hex digits, which is why the search
    // for other characters starts at index 5.
    ASSERT_EQ(s.size(), 13u) << s;
    EXPECT_TRUE(s.starts_with(".tmp.")) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 5), std::string::npos) << s;
  }
  TempDir tmp;
  auto missing = readFileRetry(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::is_not_exist(missing.error()));

  ASSERT_TRUE(fs::make_dirs(tmp / "dir"));
  const auto start = std::chrono::steady_clock::now();
  auto unreadable = readFileRetry(tmp / "dir");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(errno_of(unreadable.error()), EISDIR);
  // Twenty reads have nineteen pauses between them, so at least 38 ms must pass. Only a lower
  // bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19 * 2ms) << "20 reads, 2 ms apart";

  tmp.write("f", "content");
  EXPECT_EQ(readFileRetry(tmp / "f").value(), "content");
}

TEST(StartRun, OneRunPerIndexAcrossProcesses) {
  TempDir tmp;
  Helper holder({"hold-run", tmp.path()});
  // Waiting for this line is required: before it the child may not have the lock yet, and StartRun
  // below could win.
  ASSERT_EQ(holder.read_line(), "held");
  auto store = NewStore(tmp.path()).value();
  auto r = store->StartRun();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), persist::ErrLocked));
  EXPECT_EQ(r.error().message(), "persist: " + tmp.path() +
                                     "/.lock.run is held by another tessarune process (pid " +
                                     std::to_string(holder.pid()) + "): locked");
  // Closing the input lets the child finish. Its exit has to be awaited before the next attempt,
  // or the lock might still be held.
  holder.close_input();
  ASSERT_EQ(holder.wait(), 0);
  auto now = store->StartRun();
  ASSERT_TRUE(now.has_value()) << now.error().message();

  // And the other way round: while this process runs, another is refused.
  Helper refused({"hold-run", tmp.path()});
  EXPECT_TRUE(refused.read_line().starts_with("busy persist: ")) << "the other process is refused at once";
  EXPECT_EQ(refused.wait(), 2);
  (*now)();
}

// The run lock nests within one process; the store keeps a second run of the same process out.
TEST(StartRun, OneRunPerIndexWithinAProcess) {
  TempDir tmp;
  auto store = NewStore(tmp.path()).value();
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // The barrier lets all eight threads call StartRun at nearly the same moment, and repeated
    // rounds give a race more chances to show.
    std::barrier start(kThreads);
    std::atomic<int> passed = 0, refused = 0;
    std::vector<persist::Release> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = store->StartRun();
        if (r) {
          ++passed;
          // Each thread writes only its own element, so the vector needs no mutex. The release is
          // stored and not called: if the winner freed the lock here, a late thread could also
          // pass and the count would be 2.
          held[t] = std::move(*r);
        } else if (is(r.error(), persist::ErrLocked)) {
          ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(passed.load(), 1) << "round " << round;
    // With one passed, seven refused accounts for all the threads, so none failed with an error
    // other than ErrLocked.
    ASSERT_EQ(refused.load(), kThreads - 1);
    for (auto& release : held) {
      if (release) release();
    }
  }
  auto again = store->StartRun();
  ASSERT_TRUE(again.has_value()) << "released runs free the lock";
  auto second = store->StartRun();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "kb: " + tmp.path() + "/.lock.run is held by another indexing run of this process: locked");
  (*again)();
  EXPECT_EQ(tmp.read(".lock.run"), "") << "the lock file is emptied when the run ends";
}

// The dimension comes from the vectors themselves: two values for a.md give Dim 2, and the empty
// vector of b.md is stored without disturbing it. An empty map writes no file at all.
TEST(SetVectors, WritesTheSidecarOnly) {
  TempDir tmp;
  auto store = NewStore(tmp.path()).value();
  ASSERT_TRUE(store->SetVectors({}));
  EXPECT_FALSE(fs::exists(tmp / std::string(kSidecarName)));
  ASSERT_TRUE(store->SetVectors({{"a.md", Vector(std::vector<float>{1, 2})}, {"b.md", Vector()}}));
  EXPECT_FALSE(fs::exists(tmp / "catalog.md"));
  auto on_disk = decode_sidecar(tmp.read(kSidecarName));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->Dim, 2);
  EXPECT_EQ(on_disk->Entries.at("a.md").Vector, Vector(std::vector<float>{1, 2}));
  EXPECT_TRUE(on_disk->Entries.at("b.md").Vector.empty());
  EXPECT_EQ(*on_disk, store->Sidecar());
}

}  // namespace
}  // namespace tessarune::kb
