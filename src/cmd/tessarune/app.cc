#include "cmd/tessarune/app.h"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cli/flags.h"
#include "cli/signals.h"
#include "cmd/tessarune/init.h"
#include "cmd/tessarune/kb.h"
#include "cmd/tessarune/secret.h"
#include "cmd/tessarune/server.h"
#include "spec/secrets.h"

namespace tessarune::cmd {
namespace {

using Args = std::span<const std::string>;

struct Command {
  std::string_view word;     // the first argument, compared exactly
  std::string_view failure;  // the message of the Error line when it fails
  Result<void> (*run)(Args args, const Process& proc);
};

// kb runs with a context that SIGINT and SIGTERM cancel, so a signal ends its embedding calls and
// its indexing run and it fails in order; the others keep the default signal behaviour.
Result<void> kbCommand(Args args, const Process& proc) {
  const auto signals = TRY(cli::SignalContext::start());
  return kbCmd(signals->context(), args, proc.out, proc.log);
}

const Command kCommands[] = {
    {"init", "tessarune init failed", [](Args args, const Process& p) { return initCmd(args, p.out); }},
    {"kb", "tessarune kb failed", kbCommand},
    {"secret", "tessarune secret failed",
     [](Args args, const Process& p) {
       return secretCmdWith(args, p.in, p.out, p.err, spec::NewKeyringStore());
     }},
};

int finish(const Process& proc, std::string_view failure, const Result<void>& done) {
  if (done) return 0;
  proc.log.error(failure, {{"err", done.error()}});
  return 1;
}

// The server's threads may still serve when it returns: the process ends at once, with nothing
// destroyed under them, once what was written is flushed.
[[noreturn]] void endServerProcess(const Process& proc, int status) {
  proc.out.flush();
  proc.err.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

// A help request is a success: the usage text on standard output.
int serverCommand(Args args, const Process& proc) {
  auto flags = parseServerFlags(args);
  if (!flags && is(flags.error(), cli::ErrHelp)) {
    printServerUsage(proc.out);
    return 0;
  }
  if (!flags) return finish(proc, "tessarune failed", fail(flags.error()));
  const serverFlags& f = *flags;
  endServerProcess(proc, finish(proc, "tessarune failed",
                                runServer(f.tessaruneRoot, f.configRoot, f.defaultProjectRoot,
                                          f.legacyProjectRoot, f.scopeDir)));
}

}  // namespace

int Main(Args args, const Process& proc) {
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  for (const Command& c : kCommands) {
    if (first == c.word) return finish(proc, c.failure, c.run(args.subspan(1), proc));
  }
  if (first == "-v" || first == "version" || first == "--version") {
    proc.out << kVersion << '\n';
    return 0;
  }
  return serverCommand(args, proc);
}

}  // namespace tessarune::cmd
