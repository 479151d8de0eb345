// Start-up's last phase: the engine runs, the address is announced, and a signal stops the server
// in order, within the shutdown deadline whatever hangs.
#include <chrono>
#include <functional>
#include <thread>

#include "api/guard.h"
#include "cmd/tessarune/startup.h"

namespace tessarune::cmd {
namespace {

using Clock = Context::Clock;

constexpr auto kEngineCheck = std::chrono::milliseconds(20);

// The engine's end is always a failure: one that ends without an error stopped by itself.
Error engineEnd(Result<void> spun) {
  return spun ? errorf("the HTTP engine stopped by itself") : spun.error();
}

// Runs fn on a thread of its own and waits for it until deadline; false when it is still running
// then. The thread is left to the process's end, which the stop goes on towards.
bool finishesBy(Clock::time_point deadline, std::function<void()> fn) {
  Signal done;
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done.close();
  }).detach();
  return done.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
}

void shutdownFailed(const logging::Logger& log, const Error& err) {
  log.error("[main] shutdown failed", {{"err", err}});
}

// What the deadline cut short.
Error unfinished(std::string_view what) {
  return errorf("{} did not finish within {}s", what, std::chrono::seconds(kShutdownDeadline).count());
}

// Every live turn is stopped and awaited, the waits bounded by the deadline.
void shutdownRuntime(const startup& st, const logging::Logger& log, Clock::time_point deadline) {
  if (!st.rt) return;
  auto [ctx, cancel] = with_deadline(Context(), deadline);
  if (!finishesBy(deadline, [rt = st.rt, ctx = ctx] { rt->Shutdown(ctx); })) {
    shutdownFailed(log, unfinished("stopping the turns"));
  } else if (ctx.done()) {
    shutdownFailed(log, wrap("stopping the turns", context_error(ctx)));
  }
}

// After a signal: the runtime's turns, then the builder with what is left of the deadline, then
// the log file and the table's lock.
void stop(startup& st, const logging::Logger& log) {
  log.info("[main] shutting down");
  const Clock::time_point deadline = Clock::now() + kShutdownDeadline;
  shutdownRuntime(st, log, deadline);
  closeBuilder(st, log, deadline);
  closing(st);
}

// The engine ended with err. Once the MCP servers were warmed, every way out closes the builder,
// so no child outlives us.
Error leave(startup& st, const logging::Logger& log, Error err) {
  st.spinner.join();  // it has handed over its result
  closeBuilder(st, log, Clock::now() + kShutdownDeadline);
  closing(st);
  return err;
}

}  // namespace

Result<void> serve(const Context& ctx, startup& st, const logging::Logger& log) {
  EngineResult engine(1);
  st.spinner = std::thread([srv = st.srv.get(), engine]() mutable { engine.send(engineEnd(srv->Spin())); });
  const Result<bool> running = waitRunning(ctx, *st.srv, engine);
  if (!running) return fail(leave(st, log, running.error()));
  if (*running) {
    announceServing(st);
    announceExposure(st);
    if (std::optional<Error> stopped = engine.recv(ctx)) return fail(leave(st, log, *stopped));
  }
  stop(st, log);
  return ok();
}

Result<bool> waitRunning(const Context& ctx, const api::Server& srv, EngineResult& engine) {
  // The signal is looked at first, so one that came during start-up is never announced over.
  while (!ctx.done()) {
    if (srv.Running()) return true;
    auto [tick, cancel] = with_timeout(ctx, kEngineCheck);
    if (std::optional<Error> ended = engine.recv(tick)) return fail(*ended);
  }
  return false;
}

void announceServing(const startup& st) {
  if (st.notice) st.notice->info("[main] the server serves on", {{"url", serverURL(st.addr)}});
}

void announceExposure(const startup& st) {
  if (!st.notice || api::LoopbackOnly(st.addr)) return;
  st.notice->warn(
      "[main] the server listens beyond the loopback; anyone who can reach this port can drive the agent",
      {{"addr", st.addr}});
}

std::string serverURL(std::string_view addr) {
  const auto hp = httpserver::split_host_port(addr);
  if (!hp) return "http://" + std::string(addr);
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + hp->port;
  return "http://" + host + ":" + hp->port;
}

void closeBuilder(const startup& st, const logging::Logger& log, Clock::time_point deadline) {
  if (!st.builder) return;
  if (!finishesBy(deadline, [b = st.builder] { b->Close(); }))
    shutdownFailed(log, unfinished("closing the agent builder"));
}

void closing(startup& st) {
  if (st.logClose) (void)st.logClose->Close();
  if (st.projects) (void)st.projects->Close();
}

}  // namespace tessarune::cmd
