// Fake folder-chooser programs (zenity, kdialog) as shell scripts in a folder that is the whole
// PATH for one test, with a home folder of its own. Each script records its arguments, one a line,
// before it runs its body; bodies use shell built-ins and absolute paths only.
#pragma once

#include <sys/stat.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::testing {

class FakeChoosers {
 public:
  FakeChoosers() {
    (void)fs::make_dirs(bin());
    (void)fs::make_dirs(home());
    env.set("PATH", bin()).set("HOME", home());
  }

  std::string bin() const { return dir / "bin"; }
  std::string home() const { return dir / "home"; }

  // An executable program name on the PATH that runs the script body.
  void add(const std::string& name, const std::string& body) const {
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile(name) + "'\n" + body + "\n";
    ::chmod(dir.write("bin/" + name, script).c_str(), 0755);
  }
  // The arguments the program was last run with; empty when it never ran.
  std::vector<std::string> args(const std::string& name) const {
    auto text = fs::read_file(argsFile(name));
    if (!text) return {};
    std::vector<std::string> lines = text::split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  TempDir dir;
  ScopedEnv env;

 private:
  std::string argsFile(const std::string& name) const { return dir / (name + ".args"); }
};

// Whether a process that is not a zombie belongs to process group pgid (read from /proc).
inline bool groupAlive(int pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (const dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold blanks, so read after its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') alive = true;
  }
  ::closedir(proc);
  return alive;
}

}  // namespace tessarune::testing
