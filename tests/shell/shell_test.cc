/*
 * Checks how the shell for running commands is chosen, how it is described to the model and how a
 * candidate is tried out. The choice is tested without a Windows machine: detect takes its view of
 * the system through a set of probes, and FakeWindows answers them from tables while it logs which
 * files were looked at and which shells were tried. The tests fill the tables, call detect, then
 * compare the chosen shell and, where order matters, the logs. Detect and runs_command are also
 * run against the real system, so those checks need a POSIX machine with /bin/sh.
 */
#include "shell/shell.h"

#include <map>

#include <gtest/gtest.h>

namespace tessarune::shell {
namespace {

// A Windows machine made of tables: what PATH holds, which files exist, which shells run.
struct FakeWindows {
  std::map<std::string, std::string> path;
  // Existing and running are separate tables, so a test can have a shell that is installed but
  // broken.
  std::vector<std::string> files;
  std::vector<std::string> working;
  std::map<std::string, std::string> env;
  // Both logs keep the order of the calls and grow until a test clears them.
  std::vector<std::string> probed;
  std::vector<std::string> looked_at;

  // The probes hold a pointer to this object, so it must outlive them. They read the tables at
  // call time, so a test may change the tables between two calls of detect.
  Probes probes() {
    return Probes{
        .look_path = [this](std::string_view name) -> std::optional<std::string> {
          auto it = path.find(std::string(name));
          if (it == path.end()) return std::nullopt;
          return it->second;
        },
        .file_exists =
            [this](std::string_view p) {
              // Logged before the lookup, so places where nothing was found are in the log too.
              looked_at.emplace_back(p);
              return std::find(files.begin(), files.end(), p) != files.end();
            },
        .runs_command =
            [this](const Shell& s) {
              // Only the program decides whether a shell runs here; its arguments are not looked
              // at.
              probed.push_back(s.Program);
              return std::find(working.begin(), working.end(), s.Program) != working.end();
            },
        .getenv = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
    };
  }
};

TEST(Detect, LinuxIsBinShWithoutProbing) {
  FakeWindows machine;
  // PATH offers another sh on purpose: the answer must still be /bin/sh, which shows that PATH has
  // no say on Linux.
  machine.path = {{"sh", "/usr/bin/sh"}};
  const Shell s = detect("linux", machine.probes());
  EXPECT_EQ(s.Program, "/bin/sh");
  EXPECT_EQ(s.Args, std::vector<std::string>{"-c"});
  EXPECT_TRUE(machine.probed.empty());
  EXPECT_TRUE(machine.looked_at.empty());

  // The real machine this time, with no tables behind it.
  const Shell here = Detect();
  EXPECT_EQ(here.Command(), (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(here.String(), "/bin/sh -c");
  EXPECT_EQ(
      here.Note(),
      "The shell on this machine is /bin/sh: a POSIX shell. Write POSIX shell commands (ls, cat, cp, mv, "
      "grep) and POSIX paths (forward slashes).");
  EXPECT_FALSE(here.Windows || here.WSL || !here.Dir.empty());
}

TEST(Detect, WindowsTakesTheFirstShellThatRuns) {
  // The two bash programs that have to be told apart: one from a Git install and the launcher in
  // the system directory, which starts bash inside WSL.
  const std::string git = "C:\\Program Files\\Git\\usr\\bin\\bash.exe";
  const std::string wsl = "C:\\Windows\\System32\\bash.exe";
  struct Case {
    const char* name;
    std::map<std::string, std::string> path;
    std::vector<std::string> files, working;
    Shell want;
  };
  // The launcher cases show the order: with a working Git bash the launcher on PATH is passed
  // over, though it runs; without one it is taken and marked WSL. In the last case sh is on PATH
  // and Git bash exists, but neither runs, so cmd.exe is left. Dir is set only for a shell found
  // in an install place, not for one found through PATH.
  const std::vector<Case> cases = {
      {"sh on PATH",
       {{"sh", "C:\\tools\\sh.exe"}, {"bash", "C:\\tools\\bash.exe"}},
       {},
       {"C:\\tools\\sh.exe", "C:\\tools\\bash.exe"},
       {.Program = "C:\\tools\\sh.exe", .Args = {"-c"}}},
      {"sh broken, bash on PATH",
       {{"sh", "C:\\tools\\sh.exe"}, {"bash", "C:\\tools\\bash.exe"}},
       {},
       {"C:\\tools\\bash.exe"},
       {.Program = "C:\\tools\\bash.exe", .Args = {"-c"}}},
      {"launcher held back for Git bash",
       {{"bash", wsl}},
       {git},
       {wsl, git},
       {.Program = git, .Args = {"-c"}, .Dir = "C:\\Program Files\\Git\\usr\\bin"}},
      {"launcher as the last resort",
       {{"bash", wsl}},
       {},
       {wsl},
       {.Program = wsl, .Args = {"-c"}, .WSL = true}},
      {"nothing runs",
       {{"sh", "C:\\tools\\sh.exe"}},
       {git},
       {},
       {.Program = "cmd.exe", .Args = {"/c"}, .Windows = true}},
  };
  for (const Case& c : cases) {
    FakeWindows machine;
    machine.path = c.path;
    machine.files = c.files;
    machine.working = c.working;
    // SystemRoot is spelled in other letter case than the launcher's path above, and the launcher
    // must be recognized all the same.
    machine.env = {{"SystemRoot", "C:\\WINDOWS"}, {"ProgramFiles", "C:\\Program Files"}};
    const Shell got = detect("windows", machine.probes());
    EXPECT_EQ(got.Program, c.want.Program) << c.name;
    EXPECT_EQ(got.Args, c.want.Args) << c.name;
    EXPECT_EQ(got.Dir, c.want.Dir) << c.name;
    EXPECT_EQ(got.Windows, c.want.Windows) << c.name;
    EXPECT_EQ(got.WSL, c.want.WSL) << c.name;
    // cmd.exe is never probed.
    EXPECT_EQ(std::count(machine.probed.begin(), machine.probed.end(), "cmd.exe"), 0) << c.name;
  }
}

TEST(Detect, WindowsInstallPlacesInOrderSkippingUnsetVariables) {
  FakeWindows machine;
  // With ProgramFiles and LOCALAPPDATA unset, their Git places are skipped rather than tried with
  // an empty prefix. SystemDrive is unset too, and there C: stands in. No file exists, so the
  // search goes through the whole list and ends at cmd.exe.
  machine.env = {{"ProgramFiles(x86)", "D:\\x86"}, {"USERPROFILE", "C:\\Users\\ann"}};
  const Shell got = detect("windows", machine.probes());
  EXPECT_TRUE(got.Windows);
  EXPECT_EQ(machine.looked_at,
            (std::vector<std::string>{"D:\\x86\\Git\\usr\\bin\\bash.exe", "C:\\msys64\\usr\\bin\\sh.exe",
                                      "C:\\Users\\ann\\msys64\\usr\\bin\\sh.exe"}));

  // Cleared so that the second search is compared alone.
  machine.looked_at.clear();
  machine.env = {{"SystemDrive", "E:"}, {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}};
  // The second place looked at exists and runs, so the search stops there. The drive now comes
  // from SystemDrive, and Dir is the directory that holds the program.
  machine.files = {"E:\\msys64\\usr\\bin\\sh.exe"};
  machine.working = {"E:\\msys64\\usr\\bin\\sh.exe"};
  const Shell msys = detect("windows", machine.probes());
  EXPECT_EQ(machine.looked_at,
            (std::vector<std::string>{"C:\\Users\\ann\\AppData\\Local\\Programs\\Git\\usr\\bin\\bash.exe",
                                      "E:\\msys64\\usr\\bin\\sh.exe"}));
  EXPECT_EQ(msys.Program, "E:\\msys64\\usr\\bin\\sh.exe");
  EXPECT_EQ(msys.Dir, "E:\\msys64\\usr\\bin");
}

TEST(Shell, NotesNameTheShell) {
  // Built by hand: the notes depend on the shell's fields alone, not on the machine.
  const Shell cmd{.Program = "cmd.exe", .Args = {"/c"}, .Windows = true};
  EXPECT_EQ(cmd.Note(),
            "The shell on this machine is cmd.exe: a native Windows shell. Write Windows commands (dir, "
            "type, copy, "
            "del, where) and Windows paths (backslashes), not POSIX ones (ls, cat, cp, rm, grep).");
  EXPECT_EQ(cmd.String(), "cmd.exe /c");
  // The note for WSL is the POSIX one with a sentence on mounted drives added, since Windows paths
  // have another form there.
  const Shell wsl{.Program = "C:\\Windows\\System32\\bash.exe", .Args = {"-c"}, .WSL = true};
  EXPECT_EQ(
      wsl.Note(),
      "The shell on this machine is C:\\Windows\\System32\\bash.exe: a POSIX shell. Write POSIX shell "
      "commands "
      "(ls, cat, cp, mv, grep) and POSIX paths (forward slashes). It runs inside the Windows Subsystem for "
      "Linux, where a Windows drive is mounted under /mnt: C:\\Users is /mnt/c/Users there.");
  // Without arguments the text is the program alone, with no space after it.
  EXPECT_EQ(Shell{.Program = "sh"}.String(), "sh");
}

TEST(RunsCommand, PassesOnlyAShellThatExitsZero) {
  EXPECT_TRUE(runs_command(Shell{.Program = "/bin/sh", .Args = {"-c"}}));
  // This one starts but exits with a failure; the next can't be started at all. Both count as a
  // shell that doesn't run, with no error for the caller to handle.
  EXPECT_FALSE(runs_command(Shell{.Program = "/bin/false", .Args = {"-c"}}));
  EXPECT_FALSE(runs_command(Shell{.Program = "/no/such/shell", .Args = {"-c"}}));
}

}  // namespace
}  // namespace tessarune::shell
