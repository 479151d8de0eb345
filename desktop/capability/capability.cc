/*
 * Runs a program with --help under a time limit and turns the flags its standard output mentions
 * into a record of booleans, with every failure passing through one error wrapper.
 */
#include "desktop/capability/capability.h"

#include "process/process.h"

namespace tessarune::desktop::capability {

Result<Capabilities> Probe(const Context& ctx, const std::string& bin) {
  const auto [limited, cancel] = with_timeout(ctx, kProbeLimit);
  auto run = process::run(limited, process::Spec{.argv = {bin, "--help"}});
  cancel();
  auto failed = [&](const Error& cause) { return fail(wrapf(cause, "capability: run {} --help", bin)); };
  if (!run) return failed(run.error());
  // A program ended by a signal has no exit code to compare, so exited() is asked first.
  if (!run->status.exited() || run->status.code != 0) return failed(Error(run->status.text()));
  const std::string& help = run->out;
  auto names = [&](std::string_view flag) { return help.find(flag) != std::string::npos; };
  return Capabilities{
      .ConfigRoot = names("--config-root"),
      .TessaruneRoot = names("--tessarune-root"),
      .DefaultProjectRoot = names("--default-project-root"),
  };
}

}  // namespace tessarune::desktop::capability
