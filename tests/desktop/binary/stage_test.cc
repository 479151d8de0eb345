/*
 * Tests the path from a release tag to an installed program: Stage downloads an archive and its
 * checksum list, verifies, unpacks and runs the program; Commit installs it, and Keep or Restore
 * settles the commit. The Staging fixture serves releases from a scripted feed, keeps an old
 * program installed and points TMPDIR at a folder that must stay empty. Tests of refusals end with
 * expect_nothing_changed, which also demands that no staging folder is left, so a successful stage
 * has to be discarded first. EndlessFeed and PeakUsage run their own threads to measure what a
 * stage reads and writes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "archives.h"
#include "base/fs.h"
#include "base/ids.h"
#include "desktop/binary/binary.h"
#include "support/scoped_env.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::binary {
namespace {

using tessarune::testing::ScopedEnv;
using tessarune::testing::ScriptedHttp;
using tessarune::testing::TempDir;
using testing::Entry;
using testing::Format;
using testing::good_program;
using testing::make_archive;
using testing::program;
using testing::tree;

using Tree = std::vector<std::string>;

constexpr const char* kTag = "v0.3.1";
constexpr const char* kArchive = "tessarune_v0.3.1_linux_amd64.tar.gz";
constexpr const char* kWrapper = "tessarune_v0.3.1_linux_amd64";
constexpr const char* kOld = "#!/bin/sh\necho the old one\n";

// Returns 0 when stat fails, so a missing file fails the mode checks.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A server on 127.0.0.1 that answers every request with 200 and zeros until the client leaves,
// declaring a length when given one, and counts what it sent.
class EndlessFeed {
 public:
  explicit EndlessFeed(std::optional<uint64_t> declared = std::nullopt) : declared_(declared) {
    // Close-on-exec keeps the socket out of programs started from this process.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so bind picks a free one and getsockname reads it back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the endless feed cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessFeed() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    // Joined before the close, so that serve cannot touch a descriptor number that has been
    // reused. A client still connected holds this up until it leaves.
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/web"; }
  uint64_t sent() const { return sent_; }

 private:
  void serve() {
    while (true) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Takes in at most 4096 bytes and does not look at them; waiting for them keeps the answer
      // behind the request.
      std::string request(4096, '\0');
      (void)::recv(c, request.data(), request.size(), 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
      // Without a length, the body lasts until the connection closes. A declared length does not
      // stop the sending either.
      if (declared_) head += "Content-Length: " + std::to_string(*declared_) + "\r\n";
      head += "\r\n";
      const std::string zeros(64 << 10, '\0');
      // With MSG_NOSIGNAL a client that has left shows up as a failed send; otherwise SIGPIPE
      // would end the test process.
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open) {
        const ssize_t n = ::send(c, zeros.data(), zeros.size(), MSG_NOSIGNAL);
        open = n > 0;
        // Counts what the kernel accepted, which can be more than the client read, by as much as
        // the socket buffers hold.
        if (open) sent_ += static_cast<uint64_t>(n);
      }
      ::close(c);
    }
  }

  std::optional<uint64_t> declared_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// The most the files below dir held at any of its looks, taken every 10 ms until stop, beyond what
// they held at the start.
class PeakUsage {
 public:
  // The members are initialised in the order they are declared, so the starting total is taken
  // before the thread exists and the thread sees finished members.
  explicit PeakUsage(std::string dir) : dir_(std::move(dir)), start_(total()), thread_([this] { watch(); }) {}
  ~PeakUsage() { stop(); }
  // May be called again, as the destructor does: the join is skipped once the thread is gone. The
  // comparison avoids an unsigned wrap when no look was taken or the usage shrank: with 27 bytes
  // at the start and a peak of 0, the result is 0.
  uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > start_ ? peak_ - start_ : 0;
  }

 private:
  uint64_t total() const {
    namespace sfs = std::filesystem;
    uint64_t sum = 0;
    std::error_code ec;
    // Folders can vanish during the walk. The error_code forms then end it with a partial sum,
    // where an exception would escape the thread and terminate the process.
    for (auto it = sfs::recursive_directory_iterator(dir_, ec);
         !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) sum += it->file_size(size_ec);
    }
    return sum;
  }
  void watch() {
    while (!done_) {
      // Only this thread writes peak_, so reading and storing it in two steps loses nothing.
      peak_ = std::max<uint64_t>(peak_, total());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string dir_;
  uint64_t start_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// A release feed on the loopback, a private temporary directory for the staging folders, and an
// installed program that a failed stage must leave as it was.
class Staging : public ::testing::Test {
 protected:
  Staging() {
    // Anything staged in the system's temporary folder would land in tmp, where
    // expect_nothing_changed would find it.
    env.set("TMPDIR", tmp.path());
    target = home.write("bin/tessarune", kOld);
  }

  // Publishes an archive and a checksums.txt for it (its own digest unless given).
  void publish(const std::string& tag, const std::string& name, const std::string& bytes,
               std::optional<std::string> checksums = std::nullopt) {
    const std::string base = "/web/tessarune/tessarune/releases/download/" + tag + "/";
    feed.answer(base + name, {.body = bytes, .content_type = "application/octet-stream"});
    // The default list has an entry for another file first, so the right line has to be found by
    // name. An empty string is a list too and is published as such; only nullopt selects the
    // default.
    feed.answer(base + "checksums.txt", {.body = checksums.value_or(sha256_hex("other") + "  other.zip\n" +
                                                                    sha256_hex(bytes) + "  " + name + "\n"),
                                         .content_type = "text/plain"});
  }
  void publish_program(const std::string& script) {
    publish(
        kTag, kArchive,
        make_archive(Format::tar_gz, {{.name = std::string(kWrapper) + "/tessarune", .content = script}}));
  }

  Installer installer() const {
    const httpclient::HttpClient direct{
        .transport = httpclient::curl_transport(httpclient::Proxy{.mode = httpclient::Proxy::Mode::none}),
        .timeout = std::chrono::seconds(60)};
    // OS, versionOf and probe stay at their defaults; tests that need others set them on the copy
    // they get.
    return Installer{.Target = target,
                     .Releases = release::Client{.HTTP = direct, .WebHost = feed.url("/web")},
                     .HTTP = direct};
  }

  // What the install folder's parent holds but staging folders.
  Tree installed() const {
    Tree out;
    for (std::string& p : tree(home.path())) {
      // Paths inside a staging folder start with its name as well, so the whole subtree drops out.
      if (!p.starts_with("tessarune-stage-")) out.push_back(std::move(p));
    }
    return out;
  }
  // The staging folders beside the install folder.
  Tree staging() const {
    Tree out;
    // Not recursive: staging folders are direct children of home, next to bin.
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("tessarune-stage-")) out.push_back(name);
    }
    return out;
  }

  // A failed stage leaves no staging folder and the installed program as it was; nothing ever
  // lands in the temporary directory.
  void expect_nothing_changed() const {
    EXPECT_EQ(tree(tmp.path()), Tree{});
    EXPECT_EQ(staging(), Tree{});
    EXPECT_EQ(home.read("bin/tessarune"), kOld);
    EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune"}));
  }

  // home stands for the parent of the install folder bin; target is bin/tessarune within it.
  TempDir tmp, home;
  ScopedEnv env;
  ScriptedHttp feed;
  std::string target;
};

TEST_F(Staging, StagesAVerifiedReleaseAndCommitsIt) {
  const std::string script = good_program(kTag);
  publish_program(script);
  auto staged = installer().Stage(Context(), kTag);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->Tag, kTag);
  EXPECT_TRUE(staged->dir().starts_with(home / "tessarune-stage-"))
      << "beside the install folder: " << staged->dir();
  EXPECT_EQ(tree(tmp.path()), Tree{}) << "not in the temporary directory";
  EXPECT_EQ(mode_of(staged->dir()), 0700u);
  EXPECT_EQ(staged->Path, staged->dir() + "/unpacked/" + kWrapper + "/tessarune");
  // The entry was archived with the default 0644, so the execute bits come from staging.
  EXPECT_EQ(mode_of(staged->Path), 0755u);
  EXPECT_EQ(home.read("bin/tessarune"), kOld);  // nothing is replaced before Commit

  const std::string base = "/web/tessarune/tessarune/releases/download/v0.3.1/";
  // The archive is requested before the checksums, once each.
  EXPECT_EQ(feed.paths(), (std::vector<std::string>{base + kArchive, base + "checksums.txt"}));
  for (const auto& seen : feed.seen()) EXPECT_EQ(seen.user_agent, "tessarune-desktop");

  // The second round commits the same staged program again, which works because Commit leaves it
  // in place. It replaces the script with itself, so .previous then holds the script and not kOld.
  for (int i = 0; i < 2; ++i) {
    auto replaced = staged->Commit();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(home.read("bin/tessarune"), script);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(home.read("bin/tessarune.previous"), i == 0 ? kOld : script) << "the one it replaced stays";
    EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune", "bin/tessarune.previous"}));  // no .new left
    // Keep settles the commit by deleting .previous.
    replaced->Keep();
    EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune"}));
    EXPECT_TRUE(fs::exists(staged->Path));  // the staging folder stays
  }
  staged->Discard();
  EXPECT_EQ(staging(), Tree{});
  staged->Discard();
  EXPECT_EQ(staging(), Tree{});
  EXPECT_EQ(home.read("bin/tessarune"), script);
}

TEST_F(Staging, AStagedReleaseThatGoesTakesItsFolderAlong) {
  publish_program(good_program(kTag));
  {
    auto staged = installer().Stage(Context(), kTag);
    ASSERT_TRUE(staged) << staged.error().message();
    // Moving hands the folder over: it exists once while both objects live and goes when they do.
    Staged moved = std::move(*staged);
    EXPECT_EQ(staging().size(), 1u);
  }
  EXPECT_EQ(staging(), Tree{});
}

TEST_F(Staging, AZipForWindows) {
  const std::string script = good_program(kTag);
  publish(kTag, "tessarune_v0.3.1_windows_amd64.zip",
          make_archive(Format::zip,
                       {{.name = "tessarune_v0.3.1_windows_amd64/", .kind = Entry::Kind::dir},
                        {.name = "tessarune_v0.3.1_windows_amd64/tessarune.exe", .content = script}}));
  Installer inst = installer();
  // OS changes the asset asked for and the program name looked for; the program is still a shell
  // script, so it runs here.
  inst.OS = "windows";
  auto staged = inst.Stage(Context(), kTag);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->Path, staged->dir() + "/unpacked/tessarune_v0.3.1_windows_amd64/tessarune.exe");
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(home.read("bin/tessarune"), script);
}

TEST_F(Staging, TheChecksumLineRules) {
  const std::string bytes = make_archive(
      Format::tar_gz, {{.name = std::string(kWrapper) + "/tessarune", .content = good_program(kTag)}});
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string no_entry = "binary: the checksums file has no entry for " + std::string(kArchive);
  const std::string mismatch = "binary: the archive does not match the release's checksum (expected " +
                               sha256_hex("x") + ", got " + digest + "). Nothing was installed.";
  struct Case {
    std::string checksums;
    std::string error;  // "" when the stage succeeds
  };
  // Upper-case digests, blank lines, tabs, CRLF and a missing final newline are accepted. A line
  // counts only with exactly two fields and the exact name, so a leading *, a third field or a
  // .sig suffix makes it no entry. In the last case the first matching name decides, even though
  // the correct digest follows.
  const Case cases[] = {
      {digest + "  " + kArchive + "\n", ""},
      {upper + "  " + kArchive, ""},
      {"\n\n" + digest + "\t" + kArchive + "\r\n", ""},
      {digest + "  *" + kArchive + "\n", no_entry},
      {digest + "  " + kArchive + "  extra\n", no_entry},
      {digest + "  " + kArchive + ".sig\n", no_entry},
      {digest + "\n", no_entry},
      {"", no_entry},
      {sha256_hex("x") + "  " + kArchive + "\n" + digest + "  " + kArchive + "\n", mismatch},
  };
  for (const Case& c : cases) {
    publish(kTag, kArchive, bytes, c.checksums);
    auto staged = installer().Stage(Context(), kTag);
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << c.checksums << ": " << staged.error().message();
      // The staging folder must be gone before the check that follows both branches.
      staged->Discard();
    } else {
      ASSERT_FALSE(staged) << c.checksums;
      EXPECT_EQ(staged.error().message(), c.error);
    }
    expect_nothing_changed();
  }
}

TEST_F(Staging, AnArchiveThatIsNotTheOneListedIsRefusedWithNothingInstalled) {
  const std::string bytes = make_archive(
      Format::tar_gz, {{.name = std::string(kWrapper) + "/tessarune", .content = good_program(kTag)}});
  // The added # starts a shell comment after the final newline, so the tampered script would pass
  // the version and help checks; only the digest gives it away.
  const std::string tampered = make_archive(
      Format::tar_gz, {{.name = std::string(kWrapper) + "/tessarune", .content = good_program(kTag) + "#"}});
  publish(kTag, kArchive, tampered, sha256_hex(bytes) + "  " + kArchive + "\n");
  auto staged = installer().Stage(Context(), kTag);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "binary: the archive does not match the release's checksum (expected " +
                                          sha256_hex(bytes) + ", got " + sha256_hex(tampered) +
                                          "). Nothing was installed.");
  expect_nothing_changed();
}

TEST_F(Staging, DownloadsThatFail) {
  const std::string base = "/web/tessarune/tessarune/releases/download/v0.3.1/";
  auto staged = installer().Stage(Context(), kTag);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "binary: " + feed.url(base + kArchive) + " answered 404 Not Found");
  expect_nothing_changed();
  // These bytes are no archive, yet the error is about the checksum list: it is fetched before
  // anything is unpacked.
  feed.answer(base + kArchive, {.body = "bytes"});
  staged = installer().Stage(Context(), kTag);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(),
            "binary: " + feed.url(base + "checksums.txt") + " answered 404 Not Found");
  expect_nothing_changed();
}

TEST_F(Staging, ArchivesThatEscapeOrHoldNoSingleProgramAreRefused) {
  const std::string w = std::string(kWrapper) + "/";
  const std::string ok = good_program(kTag);
  const std::string missing = "binary: the archive does not contain tessarune";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // "" when the stage succeeds
  };
  // A path pointing outside condemns the whole archive wherever it stands: a/../../x goes down one
  // level and up two. Two candidates are as bad as none, and a link does not count as the program.
  // The last case shows that the wrapper folder is optional.
  const Case cases[] = {
      {"../x",
       {{.name = w + "tessarune", .content = ok}, {.name = "../x", .content = "out"}},
       "binary: the archive holds a path that points outside (../x)"},
      {"a/../../x",
       {{.name = "a/../../x", .content = "out"}, {.name = w + "tessarune", .content = ok}},
       "binary: the archive holds a path that points outside (a/../../x)"},
      {"/etc/x",
       {{.name = w + "tessarune", .content = ok}, {.name = "/etc/x", .content = "out"}},
       "binary: the archive holds an absolute path (/etc/x)"},
      {"two programs",
       {{.name = "a/tessarune", .content = ok}, {.name = "b/tessarune", .content = ok}},
       missing},
      {"none", {{.name = w + "README.md", .content = "hi"}}, missing},
      {"a symbolic link",
       {{.name = w + "tessarune", .content = "/bin/sh", .kind = Entry::Kind::symlink}},
       missing},
      {"the program at the top level", {{.name = "tessarune", .content = ok}}, ""},
  };
  for (const Case& c : cases) {
    publish(kTag, kArchive, make_archive(Format::tar_gz, c.entries));
    auto staged = installer().Stage(Context(), kTag);
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << c.what << ": " << staged.error().message();
      EXPECT_EQ(staged->Path, staged->dir() + "/unpacked/tessarune");
      staged->Discard();
    } else {
      ASSERT_FALSE(staged) << c.what;
      EXPECT_EQ(staged.error().message(), c.error) << c.what;
    }
    expect_nothing_changed();
    // Needs a machine without an /etc/x of its own.
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

TEST_F(Staging, ProgramsThatAreNotTheReleaseAreRefused) {
  struct Case {
    const char* what;
    std::string script;
    std::string error;
  };
  // The version is checked first, then the help text. An empty error here does not mean success
  // but a message compared only by its start.
  const Case cases[] = {
      {"another version", good_program("v0.3.2"),
       "binary: the downloaded binary reports \"v0.3.2\" but \"v0.3.1\" was expected — the archive is not "
       "what it "
       "says"},
      {"no version", program("exit 2", testing::kFullHelp),
       "binary: the downloaded binary does not run: exit status 2"},
      {"without the root flags", program("echo v0.3.1", "echo 'usage: tessarune [--config-root dir]'"),
       "binary: v0.3.1 does not support the new root model (--config-root / --tessarune-root), nothing was "
       "replaced"},
      {"a failing --help", program("echo v0.3.1", "exit 1"), ""},
  };
  for (const Case& c : cases) {
    publish_program(c.script);
    auto staged = installer().Stage(Context(), kTag);
    ASSERT_FALSE(staged) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(
          staged.error().message().starts_with("binary: the downloaded binary does not answer --help: "))
          << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().message(), c.error) << c.what;
    }
    expect_nothing_changed();
  }
}

// The limit is kRunLimit, so each case waits that long.
TEST_F(Staging, AProgramThatHangsFailsTheStage) {
  struct Case {
    std::string script;
    std::string error_start;
  };
  // exec makes sleep take over the shell's process, so stopping that process leaves no sleep
  // behind.
  const Case cases[] = {
      {program("exec sleep 600", testing::kFullHelp),
       "binary: the downloaded binary does not run: context deadline exceeded"},
      {program("echo v0.3.1", "exec sleep 600"), "binary: the downloaded binary does not answer --help: "},
  };
  for (const Case& c : cases) {
    publish_program(c.script);
    auto staged = installer().Stage(Context(), kTag);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().message().starts_with(c.error_start)) << staged.error().message();
    EXPECT_TRUE(is(staged.error(), ErrDeadlineExceeded)) << staged.error().message();
    expect_nothing_changed();
  }
}

TEST_F(Staging, AnUnusableTagIsRefusedBeforeAnyRequest) {
  // Such a tag would become part of a URL path, where dots and slashes could lead elsewhere; an
  // empty one names no release.
  for (const char* tag : {"../x", "v1/../../x", ".", ""}) {
    auto staged = installer().Stage(Context(), tag);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), fmt::format("release: the release tag \"{}\" is not usable", tag));
  }
  EXPECT_TRUE(feed.seen().empty());
  expect_nothing_changed();
}

TEST_F(Staging, TheReplaceableChecksGetTheProgram) {
  // This script would fail the built-in checks, so the stage can succeed only through the two
  // functions set below.
  publish_program("#!/bin/sh\nexit 9\n");
  Installer inst = installer();
  std::vector<std::string> asked;
  inst.versionOf = [&](const Context& ctx, const std::string& p) -> Result<std::string> {
    asked.push_back("version " + p);
    EXPECT_TRUE(ctx.deadline().has_value());
    return std::string(kTag);
  };
  inst.probe = [&](const Context&, const std::string& p) -> Result<capability::Capabilities> {
    asked.push_back("probe " + p);
    return capability::Capabilities{.ConfigRoot = true, .TessaruneRoot = true};
  };
  auto staged = inst.Stage(Context(), kTag);
  ASSERT_TRUE(staged) << staged.error().message();
  // Each function is asked once, version first, about the unpacked program.
  EXPECT_EQ(asked, (std::vector<std::string>{"version " + staged->Path, "probe " + staged->Path}));
}

TEST_F(Staging, RestorePutsTheReplacedProgramBack) {
  publish_program(good_program(kTag));
  auto staged = installer().Stage(Context(), kTag);
  ASSERT_TRUE(staged) << staged.error().message();
  auto replaced = staged->Commit();
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(replaced->Restore());
  EXPECT_EQ(home.read("bin/tessarune"), kOld);
  EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune"}));
  // Nothing was installed before: putting the previous back removes the new one.
  ASSERT_TRUE(fs::remove(target));
  // With no program to replace, Commit leaves no .previous.
  auto first = staged->Commit();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune"}));
  ASSERT_TRUE(first->Restore());
  EXPECT_EQ(installed(), Tree{"bin/"});
}

// Downloads that never end or say they are too large, a checksum list past its bound and an
// archive that unpacks to gigabytes are refused, and what they take on disk meanwhile stays near
// the bound.
TEST_F(Staging, BoundsOnWhatAStageTakes) {
  constexpr uint64_t kMiB = 1 << 20;
  // Has no /web, because endless.url() already ends in it.
  const std::string base = "/tessarune/tessarune/releases/download/v0.3.1/";
  for (std::optional<uint64_t> declared :
       {std::optional<uint64_t>(), std::optional<uint64_t>(kMaxArchive + 1)}) {
    SCOPED_TRACE(declared ? "a length past the bound" : "no length");
    EndlessFeed endless(declared);
    Installer inst = installer();
    inst.Releases->WebHost = endless.url();
    // Watching starts before the stage and stops right after it, because a failed stage deletes
    // its files and only the looks in between can see them.
    PeakUsage usage(home.path());
    auto staged = inst.Stage(Context(), kTag);
    const uint64_t peak = usage.stop();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(),
              "binary: " + endless.url() + base + kArchive + " is larger than 256 MiB");
    EXPECT_LE(peak, kMaxArchive);
    if (declared) {
      EXPECT_EQ(peak, 0u) << "refused before a byte was written";
    }
    // The 16 MiB allow for data sent but not read, sitting in socket buffers.
    EXPECT_LE(endless.sent(), kMaxArchive + 16 * kMiB) << "the client stopped reading";
    expect_nothing_changed();
  }

  const std::string archive = make_archive(
      Format::tar_gz, {{.name = std::string(kWrapper) + "/tessarune", .content = good_program(kTag)}});
  const std::string line = sha256_hex(archive) + "  " + kArchive + "\n";
  // The padding brings the list to the bound or one past it. line is 102 bytes, so 65433 bytes of
  // padding and a newline give 65536, which is accepted, and one more gives 65537. The padding
  // line names no archive and is ignored.
  const std::string pad = "# " + std::string(kMaxChecksums, '-');
  for (const std::string& checksums : {line + pad.substr(0, kMaxChecksums - line.size() - 1) + "\n",
                                       line + pad.substr(0, kMaxChecksums - line.size()) + "\n"}) {
    publish(kTag, kArchive, archive, checksums);
    auto staged = installer().Stage(Context(), kTag);
    if (checksums.size() <= kMaxChecksums) {
      EXPECT_TRUE(staged) << staged.error().message();
      staged->Discard();
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().message(),
                "binary: " + feed.url("/web" + base) + "checksums.txt is larger than 64 KiB");
    }
    expect_nothing_changed();
  }

  // 2 GiB of zeros, four times the 512 MiB that may be unpacked, in an archive small enough to
  // pass the download limit.
  const std::string bomb = testing::make_gzip_bomb(std::string(kWrapper) + "/tessarune", 2048 * kMiB);
  publish(kTag, kArchive, bomb);
  PeakUsage usage(home.path());
  auto staged = installer().Stage(Context(), kTag);
  const uint64_t peak = usage.stop();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "binary: the archive unpacks to more than 512 MiB");
  // The archive and what was unpacked so far lie on disk together; 1 MiB covers the small files.
  EXPECT_LE(peak, kMaxUnpacked + bomb.size() + kMiB);
  expect_nothing_changed();
}

TEST_F(Staging, CommitFailuresLeaveNoCopyBehind) {
  // A default-constructed Staged holds no program.
  EXPECT_EQ(Staged().Commit().error().message(), "binary: there is nothing staged");

  publish_program(good_program(kTag));
  auto staged = installer().Stage(Context(), kTag);
  ASSERT_TRUE(staged) << staged.error().message();
  // A directory that is not empty cannot be renamed over.
  ASSERT_TRUE(fs::remove(target));
  home.write("bin/tessarune/keep", "");
  // Here the copy to .new succeeds and the rename fails, so Commit has to delete .new again.
  auto over_dir = staged->Commit();
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(over_dir.error().message().starts_with("binary: put the new binary in place: "))
      << over_dir.error().message();
  EXPECT_EQ(installed(), (Tree{"bin/", "bin/tessarune/", "bin/tessarune/keep"}));
  // A target folder that is gone.
  ASSERT_TRUE(fs::remove_all(home / "bin"));
  // Commit does not create the install folder; it fails on writing .new.
  auto no_dir = staged->Commit();
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message().starts_with("binary: write " + target + ".new: "))
      << no_dir.error().message();
  EXPECT_EQ(installed(), Tree{});
  // A staged program that was discarded.
  staged->Discard();
  ASSERT_TRUE(fs::make_dirs(home / "bin"));
  // Path keeps its value after Discard, so the error can name the missing file.
  auto discarded = staged->Commit();
  ASSERT_FALSE(discarded);
  EXPECT_TRUE(discarded.error().message().starts_with("binary: open " + staged->Path + ": "))
      << discarded.error().message();
  EXPECT_EQ(installed(), Tree{"bin/"});
}

}  // namespace
}  // namespace tessarune::desktop::binary
