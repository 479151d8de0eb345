#include "cmd/tessarune/server.h"

#include "approval/approval.h"
#include "base/fs.h"
#include "cli/signals.h"
#include "cmd/tessarune/logger.h"
#include "cmd/tessarune/startup.h"

namespace tessarune::cmd {
namespace {

// What the server makes lives until the process ends, also after runServer returned: the
// engine's threads may still be serving (startup.h). Held here so it stays reachable.
startup& theStartup() {
  static startup* const st = new startup();
  return *st;
}

}  // namespace

Result<void> runServer(const std::string& tessaruneRoot, const std::string& configRoot,
                       const std::string& defaultProjectRoot, const std::string& legacyProjectRoot,
                       const std::string& scopeDir) {
  // A client that leaves mid-answer closes its socket; writing to it must fail, not kill us.
  fs::ignore_sigpipe();
  startup& st = theStartup();
  st.signals = TRY(cli::SignalContext::start());
  // Approvals carry these through checkpoints; without them every approval fails its run.
  TRY(approval::RegisterTypedValues());
  const ProcessLogger server = installLogger();
  st.notice = obs::NewNotice(server.sink);
  TRY(setupConfig(st, server.log, server.level, server.sink,
                  {tessaruneRoot, configRoot, defaultProjectRoot, legacyProjectRoot, scopeDir}));
  st.log = server.log;
  st.level = server.level;
  const Context& ctx = st.signals->context();
  if (auto wired = setupRuntime(ctx, st, server.log); !wired) {
    // Its MCP servers may be starting already.
    closeBuilder(st, server.log, Context::Clock::now() + kShutdownDeadline);
    return wired;
  }
  return serve(ctx, st, server.log);
}

}  // namespace tessarune::cmd
