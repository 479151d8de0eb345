/*
 * Chooses the shell that commands run in and words the advice on how to write for it. Outside
 * Windows the answer is fixed; on Windows candidates are tried in order of preference, and one is
 * accepted only after it has run a trivial command, with cmd.exe as the untested last resort. The
 * choice reaches the file system, the environment and processes through Probes alone, which Detect
 * fills with the real functions.
 */
#include "shell/shell.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/text.h"
#include "process/process.h"

namespace tessarune::shell {
namespace {

// Windows paths, built on any machine so that detection can be tested here too.
std::string win_join(const std::vector<std::string>& parts) {
  // Joins first and cleans afterwards, so parts may bring their own separators: "C:/" and "msys64"
  // give "C:/\msys64", then each slash becomes a backslash and runs of them shrink to one, giving
  // "C:\msys64".
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  std::string clean;
  for (char c : out) {
    if (c == '/') c = '\\';
    if (c == '\\' && !clean.empty() && clean.back() == '\\') continue;
    clean += c;
  }
  // The length test spares a drive root: "C:\" has 3 characters and stays, while "C:\Git\" loses
  // its last backslash.
  if (clean.size() > 3 && clean.back() == '\\') clean.pop_back();
  return clean;
}

std::string win_dir(std::string_view p) {
  const size_t cut = p.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  std::string dir(p.substr(0, cut));
  // For "C:\sh.exe" the cut falls at index 2 and leaves "C:", so the backslash is put back to name
  // the root.
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';  // "C:" alone names the drive's current directory
  return dir;
}

// Goes by the folder alone: a program directly in System32 or SysWOW64 under SystemRoot counts, in
// any letter case. Without SystemRoot nothing counts as the launcher.
bool is_wsl_launcher(const std::string& program, const Probes& probes) {
  const auto root = probes.getenv("SystemRoot");
  if (!root || root->empty()) return false;
  const std::string dir = win_dir(program);
  return text::equal_fold(dir, win_join({*root, "System32"})) ||
         text::equal_fold(dir, win_join({*root, "SysWOW64"}));
}

// The fixed places where Git for Windows and MSYS2 install a POSIX shell.
std::vector<std::string> windows_posix_shells(const Probes& probes) {
  std::vector<std::string> out;
  auto under = [&](std::string_view var, std::vector<std::string> rest) {
    const auto base = probes.getenv(var);
    if (!base || base->empty()) return;
    rest.insert(rest.begin(), *base);
    out.push_back(win_join(rest));
  };
  under("ProgramFiles", {"Git", "usr", "bin", "bash.exe"});
  under("ProgramFiles(x86)", {"Git", "usr", "bin", "bash.exe"});
  under("LOCALAPPDATA", {"Programs", "Git", "usr", "bin", "bash.exe"});
  const auto drive = probes.getenv("SystemDrive");
  // Unlike the other places, this one is always listed, with "C:" standing in for a missing
  // SystemDrive.
  out.push_back(
      win_join({(drive && !drive->empty() ? *drive : "C:") + "/", "msys64", "usr", "bin", "sh.exe"}));
  under("USERPROFILE", {"msys64", "usr", "bin", "sh.exe"});
  return out;
}

Shell detect_windows(const Probes& probes) {
  std::optional<Shell> wsl;
  if (auto sh = probes.look_path("sh")) {
    Shell s{.Program = *sh, .Args = {"-c"}};
    if (probes.runs_command(s)) return s;
  }
  if (auto bash = probes.look_path("bash")) {
    Shell s{.Program = *bash, .Args = {"-c"}};
    if (is_wsl_launcher(*bash, probes)) {
      // Set aside rather than returned, because commands there see drives under /mnt; a shell at
      // one of the fixed places is preferred. It is probed only if none of those works.
      wsl = s;
      wsl->WSL = true;
    } else if (probes.runs_command(s)) {
      return s;
    }
  }
  for (const std::string& program : windows_posix_shells(probes)) {
    if (!probes.file_exists(program)) continue;
    // Dir is filled only for these fixed places, as they were not found through PATH.
    Shell s{.Program = program, .Args = {"-c"}, .Dir = win_dir(program)};
    if (probes.runs_command(s)) return s;
  }
  if (wsl && probes.runs_command(*wsl)) return *wsl;
  return Shell{.Program = "cmd.exe", .Args = {"/c"}, .Windows = true};
}

constexpr std::string_view kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

}  // namespace

std::vector<std::string> Shell::Command() const {
  std::vector<std::string> out{Program};
  out.insert(out.end(), Args.begin(), Args.end());
  return out;
}

std::string Shell::Note() const {
  if (Windows) {
    return "The shell on this machine is " + Program + ": a native Windows shell. " +
           "Write Windows commands (dir, type, copy, del, where) and Windows paths " +
           "(backslashes), not POSIX ones (ls, cat, cp, rm, grep).";
  }
  std::string note = "The shell on this machine is " + Program + ": a POSIX shell. " +
                     "Write POSIX shell commands (ls, cat, cp, mv, grep) and POSIX paths (forward slashes).";
  if (WSL) {
    note +=
        " It runs inside the Windows Subsystem for Linux, where a Windows drive is mounted under /mnt: "
        "C:\\Users is /mnt/c/Users there.";
  }
  return note;
}

std::string Shell::String() const {
  // The trim removes the blank left at the end when Args is empty.
  return std::string(text::trim_space(Program + " " + text::join(Args, " ")));
}

bool runs_command(const Shell& s) {
  process::Spec spec{.argv = s.Command()};
  // Added as a single argument, because "-c" takes the whole command as one string: the call
  // becomes sh, "-c", "exit 0".
  spec.argv.push_back("exit 0");
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(5));
  auto out = process::run(ctx, spec);
  // out is tested first: a run that failed has no status to read, and it counts as a shell that
  // does not work.
  return out && out->status.exited() && out->status.code == 0;
}

Shell detect(std::string_view os, const Probes& probes) {
  if (os != "windows") return Shell{.Program = "/bin/sh", .Args = {"-c"}};
  return detect_windows(probes);
}

Shell Detect() {
  Probes probes{
      .look_path = process::look_path,
      .file_exists =
          [](std::string_view p) {
            struct stat st {};
            return ::stat(std::string(p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
          },
      .runs_command = runs_command,
      .getenv = [](std::string_view name) -> std::optional<std::string> {
        // The name is copied into a string because a string_view need not end in a null character,
        // which getenv requires.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        // A variable that is set but empty comes back as an empty string, not as nullopt, so
        // callers test for both.
        return std::string(v);
      },
  };
  return detect(kOS, probes);
}

}  // namespace tessarune::shell
