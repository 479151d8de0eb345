/*
 * Checks which desktop opener is started for an address or a folder, and with what arguments, by
 * running fake programs. A test first adds the openers that should count as installed, then calls
 * OpenURL or OpenDir, then looks at the calls the fakes recorded. The launch does not wait for the
 * opener to finish, so a test that expects a call has to wait for its record.
 */
#include "desktop/browser/browser.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::browser {
namespace {

using testing::eventually;
using testing::FakePrograms;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

class Openers : public ::testing::Test {
 protected:
  // PATH is replaced and not extended, so an xdg-open installed on the machine cannot be found and
  // no real browser opens during the tests.
  Openers() { env_.set("PATH", fake_.bin()); }

  // The one call the opener got.
  FakePrograms::Call opened() {
    // Waits, because the opener runs on its own and may record its call after OpenURL has
    // returned. The checks here cannot be ASSERT macros, which need a function returning void, so
    // an empty result falls back to a default Call to keep front() off an empty vector.
    auto calls = fake_.wait_calls(1);
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? FakePrograms::Call{} : calls.front();
  }

  FakePrograms fake_;
  ScopedEnv env_;
};

// With both installed, xdg-open is preferred and gio stays unused; the address is its only
// argument.
TEST_F(Openers, AnAddressOpensThroughXdgOpen) {
  fake_.add("xdg-open");
  fake_.add("gio");
  ASSERT_TRUE(OpenURL("http://127.0.0.1:4242/"));
  const auto call = opened();
  EXPECT_EQ(call.program, "xdg-open");
  EXPECT_EQ(call.args, Args{"http://127.0.0.1:4242/"});
}

// Unlike xdg-open, gio needs the subcommand "open" before the target.
TEST_F(Openers, WithoutXdgOpenGioOpensIt) {
  fake_.add("gio");
  ASSERT_TRUE(OpenURL("http://127.0.0.1:4242/"));
  const auto call = opened();
  EXPECT_EQ(call.program, "gio");
  EXPECT_EQ(call.args, (Args{"open", "http://127.0.0.1:4242/"}));
}

TEST_F(Openers, WithNeitherTheAddressCannotBeOpened) {
  auto r = OpenURL("http://127.0.0.1:4242/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "browser: neither xdg-open nor gio is installed, cannot open http://127.0.0.1:4242/");
  // The folder passed here exists already, so the error can only be about the missing openers.
  auto d = OpenDir(fake_.bin());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "browser: neither xdg-open nor gio is installed, cannot open " + fake_.bin());
}

TEST_F(Openers, EmptyTargetsAreRefused) {
  // An opener is installed on purpose, so that the refusal comes from the empty target and not
  // from a missing program.
  fake_.add("xdg-open");
  EXPECT_EQ(OpenURL("").error().message(), "browser: the address is empty");
  EXPECT_EQ(OpenDir("").error().message(), "browser: the directory is empty");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(Openers, AnOpenerThatCannotStartIsReported) {
  fake_.add_broken("xdg-open");
  auto r = OpenURL("http://127.0.0.1:1/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("browser: start " + fake_.bin() + "/xdg-open: "))
      << r.error().message();
}

// The opener exits with status 4, yet the call succeeds: only a failure to start is an error, as
// nobody waits for the exit status.
TEST_F(Openers, AFailingOpenerIsNotReported) {
  fake_.add("xdg-open", 4);
  EXPECT_TRUE(OpenURL("http://127.0.0.1:1/"));
  EXPECT_EQ(opened().program, "xdg-open");
}

TEST_F(Openers, AMissingFolderIsMadePrivateWithItsParentsAndOpened) {
  fake_.add("xdg-open");
  TempDir dir;
  const std::string target = dir / "a/b/c";
  ASSERT_TRUE(OpenDir(target));
  EXPECT_EQ(opened().args, Args{target});
  // The parents are checked as well as the target, since each folder created on the way has to be
  // 0700.
  for (const std::string& d : {dir / "a", dir / "a/b", target}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(Openers, ARelativeFolderOpensByItsAbsolutePath) {
  fake_.add("gio");
  TempDir dir;
  const std::string old = fs::working_dir().value();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = OpenDir("projects/./default");
  // The old directory is restored before the result is checked. A failed assertion leaves the test
  // at once and would otherwise keep the whole process in the temporary directory for later tests.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(opened().args, (Args{"open", dir / "projects/default"}));
  EXPECT_TRUE(fs::is_dir(dir / "projects/default"));
}

TEST_F(Openers, AFolderThatCannotBeMadeIsReported) {
  fake_.add("xdg-open");
  TempDir dir;
  const std::string file = dir.write("file", "x");
  // The parent is a regular file, so no folder can be made under it. The opener must then not be
  // started at all.
  auto r = OpenDir(file + "/sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("browser: create " + file + "/sub: ")) << r.error().message();
  EXPECT_TRUE(fake_.calls().empty());
}

// The opener must outlive the launcher: it runs in a process group of its own (a signal to ours
// misses it) and nobody kills it when the call returns.
TEST_F(Openers, TheOpenerLivesOnInAGroupOfItsOwn) {
  TempDir dir;
  const std::string pid_file = dir / "pid";
  // The pid is written to a second file and renamed, so the reader cannot see it half written. mv
  // and sleep need full paths because PATH holds just the fakes, and exec lets sleep keep the pid
  // that the shell wrote.
  fake_.add("xdg-open", 0,
            "echo $$ > '" + pid_file + ".tmp' && /bin/mv '" + pid_file + ".tmp' '" + pid_file +
                "'\nexec /bin/sleep 60");
  ASSERT_TRUE(OpenURL("http://127.0.0.1:1/"));
  ASSERT_EQ(fake_.wait_calls(1).size(), 1u);
  std::string pid_text;
  ASSERT_TRUE(eventually([&] { return !(pid_text = fs::read_file(pid_file).value_or("")).empty(); }));
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(text::trim_space(pid_text))));
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener still runs";
  // A group whose id equals the pid is led by that process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tessarune::desktop::browser
