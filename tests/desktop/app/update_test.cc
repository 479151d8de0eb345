// The update check and install in-process, against a release feed on the loopback: the running
// server's version against the latest release, the question, the install and its failures.
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/ids.h"
#include "desktop/binary/archives.h"
#include "fixture.h"
#include "support/noexec_mount.h"
#include "support/scripted_http.h"

namespace tessarune::desktop::app {
namespace {

using testing::eventually;
using testing::ScriptedHttp;
using Strings = std::vector<std::string>;

// Under /web because running() gives feed.url("/web") as the release web address. Archive and
// checksums are both fetched below this path while the release query goes under /api, so the
// prefix tells a download from a mere check.
constexpr const char* kFeedBase = "/web/tessarune/tessarune/releases/download/";

// The usual order in a test: latest() and publish() fill the feed, running() brings up the old
// server, and updateTessarune() does the whole check on the calling thread. The results are then
// read from the view, the log, the dialogs and the disk.
class Updates : public AppTest {
 protected:
  // The latest release of the feed.
  void latest(const std::string& tag) {
    // The asset list is empty, so the addresses of the archive and its checksums have to follow
    // from the tag alone.
    feed.answer("/api/repos/tessarune/tessarune/releases/latest",
                {.body = R"({"tag_name":")" + tag + R"(","assets":[]})"});
  }
  // The release's archive, holding a program that reports tag, and its checksums.
  void publish(const std::string& tag) { publish(tag, managed(tag)); }
  // The release's archive holding this program.
  void publish(const std::string& tag, const std::string& program) {
    // For v0.4.0 the archive is tessarune_v0.4.0_linux_amd64.tar.gz, with the program in a folder
    // of the same name without the ending. The download address and the checksum line must both
    // use this name.
    const std::string name = "tessarune_" + tag + "_linux_amd64";
    const std::string archive = binary::testing::make_archive(
        binary::testing::Format::tar_gz, {{.name = name + "/tessarune", .content = program}});
    feed.answer(kFeedBase + tag + "/" + name + ".tar.gz",
                {.body = archive, .content_type = "application/octet-stream"});
    // A line as sha256sum writes it: the hash, two spaces, the file name. It is taken over the
    // very bytes served, so the download passes its check and a test can go on to what comes
    // after.
    feed.answer(kFeedBase + tag + "/checksums.txt",
                {.body = sha256_hex(archive) + "  " + name + ".tar.gz\n", .content_type = "text/plain"});
  }
  // The application with a managed server that reports version, started and ready.
  void running(const std::string& version) {
    // The program goes in before the start, so the server comes from the managed folder and not
    // from PATH. Its address is kept because a later start may get another port, and the tests
    // compare the states shown before and after with it.
    install(managed(version));
    core = make(Options{.ReleaseAPI = feed.url("/api"), .ReleaseWeb = feed.url("/web")});
    ASSERT_TRUE(core->startService(Context())) << log();
    address = core->addr();
  }
  bool downloaded() const {
    for (const std::string& p : feed.paths()) {
      if (p.starts_with(kFeedBase)) return true;
    }
    return false;
  }
  // The kind and text of the i-th dialog (the window process's opener may come between them).
  std::string dialog_text(size_t i) const {
    // Counts dialogs only, so 0 is the first question or message and 1 the one after it. The
    // title, the middle argument, is left out, and a missing dialog gives an empty text, which
    // fails the comparison instead of reading past the end.
    std::vector<testing::FakePrograms::Call> dialogs;
    for (auto& call : fake.calls()) {
      if (call.program == "zenity") dialogs.push_back(std::move(call));
    }
    return i < dialogs.size() && dialogs[i].args.size() == 3 ? dialogs[i].args[0] + " " + dialogs[i].args[2]
                                                             : "";
  }
  // What the opener was asked to open, once it was asked n times.
  Strings opened(size_t n) const {
    // The opener runs in a process apart from the test, so its calls are polled for. The list is
    // rebuilt in each round, or the same call would count twice. A timeout is not reported here:
    // the shorter list goes back and fails the caller's comparison.
    Strings urls;
    (void)eventually([&] {
      urls.clear();
      for (const auto& call : fake.calls()) {
        if (call.program == "xdg-open") urls.push_back(call.args.empty() ? "" : call.args[0]);
      }
      return urls.size() >= n;
    });
    return urls;
  }
  std::string log_tail() const { return "\n\nLog: " + root() + "/logs/desktop.log"; }
  // The install leaves nothing of itself: no staging folder beside the install folder, no previous
  // program, nothing in the temporary directory.
  void expect_no_leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tessarune-stage-")) << e.path();
    }
    EXPECT_FALSE(fs::exists(root() + "/bin/tessarune.previous"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }

  // Declared before core, so this fixture lets go of the application before the feed it asks is
  // destroyed.
  ScriptedHttp feed;
  std::shared_ptr<App::Core> core;
  std::string address;
};

// The checks that install nothing.
struct Check {
  std::string name, running, release;
  int answer;  // zenity's exit status
  std::string line;
  Strings updates;
  std::string dialog;  // zenity's kind and text
};

// googletest finds this by its name and prints the case with it in failure messages, instead of
// the struct's bytes.
void PrintTo(const Check& c, std::ostream* os) {
  *os << c.name;
}

class NoInstall : public Updates, public ::testing::WithParamInterface<Check> {};

TEST_P(NoInstall, ShowsTheResultAndLeavesTheServerRunning) {
  const Check& c = GetParam();
  fake.add("zenity", c.answer);
  latest(c.release);
  // The archive is there to be had, so it is the decision and not a missing file that keeps
  // anything from being downloaded.
  publish(c.release);
  ASSERT_NO_FATAL_FAILURE(running(c.running));
  core->updateTessarune(core->ctx);
  EXPECT_TRUE(logged(c.line)) << log();
  EXPECT_EQ(view->updates(), c.updates);
  EXPECT_EQ(view->states(), (Strings{"state.checking " + address, "status.running " + address}));
  EXPECT_EQ(dialog_text(0), c.dialog.starts_with("--error") ? c.dialog + log_tail() : c.dialog);
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(core->sup->Alive());
  EXPECT_FALSE(core->busy);
}

// NewerDeclined needs the parts compared as numbers: 10 is above 3, though as text v0.10.0 sorts
// before v0.3.1. Each case gives the name, the running version, the release, zenity's answer, the
// log line, the update texts and the dialog, in that order.
INSTANTIATE_TEST_SUITE_P(
    Checks, NoInstall,
    ::testing::Values(
        Check{
            "Older",
            "v0.5.0",
            "v0.4.0",
            0,
            "app: the running tessarune v0.5.0 is newer than the release v0.4.0",
            {"Checking…", "Local v0.5.0 is newer"},
            "--info --text=The local tessarune v0.5.0 is newer than the release v0.4.0 - no update needed."},
        Check{"Equal",
              "v0.4.0",
              "v0.4.0",
              0,
              "app: tessarune v0.4.0 is the newest release",
              {"Checking…", "Up to date (v0.4.0)"},
              "--info --text=tessarune v0.4.0 is already the newest version."},
        Check{"NewerDeclined",
              "v0.3.1",
              "v0.10.0",
              1,
              "app: the update to v0.10.0 was declined",
              {"Checking…", "New version v0.10.0", "New version v0.10.0 (not installed)"},
              "--question --text=Found tessarune v0.10.0 (running v0.3.1).\nDownload and update?"},
        // A pre-release suffix does not parse: the release may be older, so none is offered.
        Check{"UnparsableRunningVersion",
              "v0.5.0-rc1",
              "v0.4.0",
              0,
              "app: no update is offered: the running version v0.5.0-rc1 cannot be compared with the "
              "release v0.4.0",
              {"Checking…", "Failed"},
              "--error --text=the running tessarune reports the version \"v0.5.0-rc1\", which cannot be "
              "compared with the release v0.4.0, so no update is offered"}),
    [](const ::testing::TestParamInfo<Check>& info) { return info.param.name; });

TEST_F(Updates, AcceptedInstallReplacesTheServerAndStartsItAgain) {
  fake.add("zenity");
  latest("v0.4.0");
  publish("v0.4.0");
  ASSERT_NO_FATAL_FAILURE(running("v0.3.1"));
  core->updateTessarune(core->ctx);
  const std::string now = core->addr();
  EXPECT_EQ(view->updates(),
            (Strings{"Checking…", "New version v0.4.0", "Updating to v0.4.0", "Updated to v0.4.0"}));
  EXPECT_EQ(view->states(),
            (Strings{"state.checking " + address, "state.updating " + address, "status.running " + now}));
  EXPECT_EQ(fs::read_file(root() + "/bin/tessarune").value_or(""), managed("v0.4.0"));
  EXPECT_EQ(config::Load(root() + "/desktop.yaml").config.TessaruneVersion, "v0.4.0");
  EXPECT_EQ(serves(server).size(), 2u) << "stopped, then started again";
  // One SIGTERM in all: the old server got it, the new one was left alone.
  EXPECT_EQ(server.lines("signals"), Strings{"SIGTERM"});
  EXPECT_TRUE(core->sup->Alive());
  EXPECT_EQ(core->versions().second, "v0.4.0");
  EXPECT_EQ(view->refreshes(), 1) << "the version rows are read again";
  for (const char* line : {"app: tessarune v0.4.0 is downloaded and verified",
                           "app: tessarune v0.4.0 is in place at ", "app: tessarune is now v0.4.0"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_EQ(opened(1), Strings{"http://" + now + "/"}) << "the window opens on the new address";
  expect_no_leftovers();
}

// Where programs cannot run from the temporary directory, the update works all the same: it is
// staged beside the install folder.
TEST_F(Updates, ANoexecTemporaryDirectoryIsNoObstacle) {
  const auto mount = testing::InNoexecMount();
  if (mount.unavailable) GTEST_SKIP() << "no private mount namespace on this machine";
  if (!mount.here) return;
  env.set("TMPDIR", mount.dir);
  const std::string probe = mount.dir + "/probe";
  dir.write("probe", "#!/bin/sh\nexit 0\n");
  std::filesystem::copy_file(dir / "probe", probe);
  std::filesystem::permissions(probe, std::filesystem::perms(0755));
  // The probe has mode 0755, so the refusal comes from the mount and not from its permissions. It
  // is removed before the update so that the folder can be found empty at the end.
  ASSERT_EQ(::access(probe.c_str(), X_OK), -1) << "nothing runs from " << mount.dir;
  std::filesystem::remove(probe);

  fake.add("zenity");
  latest("v0.4.0");
  publish("v0.4.0");
  ASSERT_NO_FATAL_FAILURE(running("v0.3.1"));
  core->updateTessarune(core->ctx);
  EXPECT_EQ(view->updates(),
            (Strings{"Checking…", "New version v0.4.0", "Updating to v0.4.0", "Updated to v0.4.0"}));
  EXPECT_EQ(fs::read_file(root() + "/bin/tessarune").value_or(""), managed("v0.4.0"));
  EXPECT_EQ(core->versions().second, "v0.4.0");
  EXPECT_TRUE(std::filesystem::is_empty(mount.dir));
}

// Once the old server was stopped, an install that cannot be put in place starts the old one
// again.
TEST_F(Updates, ACommitThatFailsStartsThePreviousAgain) {
  fake.add("zenity");
  latest("v0.4.0");
  publish("v0.4.0");
  ASSERT_NO_FATAL_FAILURE(running("v0.3.1"));
  // A directory sits where the install wants to write its copy, so the write fails whatever rights
  // the test runs with. That happens only after the old server was stopped, which makes the way
  // back the thing tested.
  std::filesystem::create_directories(root() + "/bin/tessarune.new");  // the copy cannot be written
  core->updateTessarune(core->ctx);
  const std::string now = core->addr();
  EXPECT_EQ(view->updates(),
            (Strings{"Checking…", "New version v0.4.0", "Updating to v0.4.0", "Update failed (v0.4.0)"}));
  EXPECT_EQ(view->states(),
            (Strings{"state.checking " + address, "state.updating " + address, "state.updateFailed " + now}));
  EXPECT_TRUE(core->sup->Alive());
  EXPECT_EQ(serves(server).size(), 2u) << "stopped, then the same program started again";
  EXPECT_EQ(fs::read_file(root() + "/bin/tessarune").value_or(""), managed("v0.3.1"));
  EXPECT_EQ(config::Load(root() + "/desktop.yaml").config.TessaruneVersion, "");
  const std::string why =
      "tessarune v0.4.0 could not be put in place, so the previous tessarune runs again: "
      "binary: write " +
      root() + "/bin/tessarune.new: ";
  EXPECT_TRUE(logged("app: the update to v0.4.0 failed: " + why)) << log();
  // The first dialog was the question, so the error is number 1. The system's own words for the
  // failure follow this text and are not fixed here, hence a check of each end.
  EXPECT_TRUE(dialog_text(1).starts_with("--error --text=" + why)) << dialog_text(1);
  EXPECT_TRUE(dialog_text(1).ends_with(log_tail()));
  std::filesystem::remove(root() + "/bin/tessarune.new");
  expect_no_leftovers();
}

// A release that passes its checks but cannot serve: the previous program is put back, started,
// and is the one installed.
TEST_F(Updates, AReleaseThatCannotServeIsRolledBack) {
  fake.add("zenity");
  latest("v0.4.0");
  // The release gives the right version and passes --help on to the fake, so it is accepted; any
  // other command exits with 1. The fault can therefore show only after the swap, when the program
  // is to serve.
  publish("v0.4.0", "#!/bin/sh\ncase \"$1\" in\n  version) echo v0.4.0 ;;\n  --help) exec '" +
                        testing::FakeTessarune::program() +
                        "' --help ;;\n  *) echo 'tessarune failed: cannot serve' >&2; exit 1 ;;\nesac\n");
  ASSERT_NO_FATAL_FAILURE(running("v0.3.1"));
  core->updateTessarune(core->ctx);
  const std::string now = core->addr();
  EXPECT_EQ(view->updates(),
            (Strings{"Checking…", "New version v0.4.0", "Updating to v0.4.0", "Update failed (v0.4.0)"}));
  EXPECT_EQ(view->states(),
            (Strings{"state.checking " + address, "state.updating " + address, "state.updateFailed " + now}));
  EXPECT_EQ(fs::read_file(root() + "/bin/tessarune").value_or(""), managed("v0.3.1")) << "the installed one";
  EXPECT_TRUE(core->sup->Alive()) << "and it runs";
  EXPECT_EQ(core->versions().second, "v0.3.1");
  // The failing program never reaches the fake to serve, so the two runs are the old program's:
  // before the update and after the rollback.
  EXPECT_EQ(serves(server).size(), 2u);
  EXPECT_EQ(config::Load(root() + "/desktop.yaml").config.TessaruneVersion, "");
  EXPECT_TRUE(logged("tessarune failed: cannot serve")) << "the new one was tried";
  // The start gives each of three ports a try before it gives up, and the process is gone before
  // it is ready; only then is the previous program put back.
  const std::string why =
      "tessarune v0.4.0 did not start, so the previous tessarune runs again: The service did not come up "
      "(tried 3 ports): health: the server process exited before it became ready";
  EXPECT_TRUE(logged("app: the update to v0.4.0 failed: " + why)) << log();
  EXPECT_EQ(dialog_text(1), "--error --text=" + why + log_tail());
  EXPECT_EQ(opened(1), Strings{"http://" + now + "/"}) << "the window opens on the server that runs";
  expect_no_leftovers();
}

// With no server program at all the release is offered whatever the version: it is an install,
// no downgrade.
TEST_F(Updates, WithNoProgramTheReleaseIsOffered) {
  fake.add("zenity", 1);  // no, thanks
  latest("v0.4.0");
  // The link on PATH was the only candidate, as nothing managed is installed here. So the version
  // reads unknown, and unlike UnparsableRunningVersion, where a program runs but its version
  // cannot be compared, the release is still offered.
  std::filesystem::remove(fake.bin() + "/tessarune");
  core = make(Options{.ReleaseAPI = feed.url("/api"), .ReleaseWeb = feed.url("/web")});
  core->updateTessarune(core->ctx);
  EXPECT_TRUE(logged("app: tessarune v0.4.0 is out, unknown is running")) << log();
  EXPECT_EQ(view->updates(),
            (Strings{"Checking…", "New version v0.4.0", "New version v0.4.0 (not installed)"}));
  EXPECT_EQ(dialog_text(0),
            "--question --text=Found tessarune v0.4.0 (running unknown).\nDownload and update?");
}

TEST_F(Updates, AFailedCheckIsShown) {
  fake.add("zenity");
  // No archive is published, since the check ends at this answer. The body goes into the log line
  // and the dialog alike, so boom is looked for in both.
  feed.answer("/api/repos/tessarune/tessarune/releases/latest", {.status = 500, .body = "boom"});
  ASSERT_NO_FATAL_FAILURE(running("v0.3.1"));
  core->updateTessarune(core->ctx);
  EXPECT_EQ(view->updates(), (Strings{"Checking…", "Failed"}));
  EXPECT_EQ(view->states(), (Strings{"state.checking " + address, "status.running " + address}));
  EXPECT_TRUE(logged("app: the release check failed: release: GitHub answered 500: boom"));
  EXPECT_EQ(dialog_text(0),
            "--error --text=release: GitHub answered 500: boom\n\nLog: " + root() + "/logs/desktop.log");
  EXPECT_TRUE(core->sup->Alive());
}

}  // namespace
}  // namespace tessarune::desktop::app
