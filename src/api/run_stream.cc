// POST /v2/run: a new message, decisions on a pending approval, or an attach to a live run, each
// answered with the run's AG-UI event stream.
#include <mutex>

#include "api/body.h"
#include "api/run_input.h"
#include "api/server.h"
#include "base/ids.h"
#include "base/text.h"
#include "obs/obs.h"
#include "transport/drive.h"
#include "transport/render.h"

namespace tessarune::api {
namespace {

constexpr Duration kRunKeepalive = std::chrono::seconds(15);

std::string_view startFailureCode(const Error& err) {
  if (is(err, run::ErrTurnStartTimeout)) return "turn_start_timeout";
  if (is(err, run::ErrTurnSuperseded)) return "turn_superseded";
  if (is(err, run::ErrNoCheckpoint)) return "no_checkpoint";
  if (is(err, run::ErrAgentUnavailable)) return "agent_unavailable";
  if (is(err, run::ErrStorageFailed)) return run::kStorageFailedCode;
  return "internal";
}

void invalidBody(const Server& api, httpserver::Context& c, std::string message) {
  api.v2Err(c, 400, std::move(message), "invalid_body", "", "", false, std::nullopt);
}

// Runs next once signal closes, or after limit, whichever comes first, holding no thread.
void afterSignal(transport::SSEStream& stream, const Signal& signal, Duration limit,
                 std::function<void()> next) {
  struct Once {
    std::mutex mu;
    std::function<void()> next;
    void operator()() {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        fn = std::move(next);
        next = nullptr;
      }
      if (fn) fn();
    }
  };
  auto once = std::make_shared<Once>();
  once->next = std::move(next);
  stream.events().after(limit, [once] { (*once)(); });
  // The signal closes on the turn's own thread: the rest runs on the server's.
  signal.on_close([once, weak = stream.weak_from_this()] {
    if (auto s = weak.lock()) s->events().post([once] { (*once)(); });
  });
}

}  // namespace

Duration Server::startTimeout() const {
  if (!startTimeoutFn_) return run::kDefaultStartTimeout;
  const Duration d = startTimeoutFn_();
  return d > Duration::zero() ? d : run::kDefaultStartTimeout;
}

void Server::reportRunStartFailure(transport::SSEStream& stream, const Error& err) const {
  const std::string_view code = startFailureCode(err);
  stream.Publish(json::Ordered{{"type", "RUN_ERROR"}, {"code", code}, {"message", err.message()}});
  logger().error("[api] run did not start", {{"code", code}, {"err", err}});
}

void Server::streamTurn(const std::shared_ptr<transport::SSEStream>& stream, const std::string& session_id,
                        const std::shared_ptr<run::Turn>& turn) const {
  stream->StartKeepalive(kRunKeepalive);
  const auto sub = turn->Subscribe();
  auto renderer = std::make_shared<transport::StreamRenderer>(*stream, session_id, turn->RunID);
  // After the events: the archive and the release, each waited for at most its own limit. The
  // waits hold the signals, not the turn, whose signals hold them until they close.
  auto end = [stream, sub, renderer, archived = turn->Archived(), released = turn->Released()] {
    // The result is not used: failures already reached the client as RUN_ERROR, or it left.
    (void)renderer->Finish([sub] { return sub->Truncated(); });
    afterSignal(*stream, archived, run::kTurnEndWait, [stream, sub, released] {
      afterSignal(*stream, released, run::kTurnEndWait, [stream, sub] {
        stream->Flush();
        sub->Close();
      });
    });
  };
  transport::Drive(
      stream, sub->Events(), [renderer](const contract::RunEvent& ev) { renderer->Feed(ev); },
      std::move(end));
}

void Server::attachRun(httpserver::Context& c, const std::string& session_id, const std::string& run_id) {
  const auto turn = rt_->LiveRun(session_id, run_id);
  if (!turn) {
    return v2Err(c, 404, "the run is no longer live; load the session's history instead", "run_not_live", "",
                 "", false, std::nullopt);
  }
  streamTurn(newStream_(c), session_id, turn);
}

void Server::v2Run(httpserver::Context& c) {
  auto decoded = decodeRunInput(c.body());
  if (!decoded) return invalidBody(*this, c, "invalid body");
  runInput& in = *decoded;
  if (in.runId.empty()) {
    in.runId = new_uuid();
    in.runIdMade = true;
  }
  if (!validRunID(trimBlanks(in.runId))) {
    return invalidBody(*this, c, "runId must be 1 to 128 letters, digits, '.', '_', ':' or '-'");
  }
  c.set_ctx(obs::WithRunID(c.ctx(), in.runId));
  const Context& ctx = c.ctx();
  const std::string_view thread = trimBlanks(in.threadId);
  if (thread.empty())
    return invalidBody(*this, c, "threadId is required; create the session with POST /v2/sessions first");
  auto got = sm_->Get(ctx, thread);
  if (!got) return v2FailErr(c, got.error());
  storage::Session& s = **got;
  const std::string session_id = s.ID();
  const std::string agent = activeAgentID(s);
  logger().log(ctx, logging::kInfo, obs::Prefix(ctx) + "run started",
               {{"thread", session_id}, {"agent", agent}, {"resume", !in.resume.empty()}});

  if (isAttachRequest(in)) return attachRun(c, session_id, in.runId);

  auto turn = startRun(ctx, s, in);
  if (!turn) {
    if (is(turn.error(), ErrRunIDUsed)) return invalidBody(*this, c, turn.error().message());
    return v2FailErr(c, turn.error());
  }
  const auto stream = newStream_(c);
  if (auto started = (*turn)->Wait(startTimeout()); !started) {
    reportRunStartFailure(*stream, started.error());
    stream->Flush();
    return;
  }
  streamTurn(stream, session_id, *turn);
}

}  // namespace tessarune::api
