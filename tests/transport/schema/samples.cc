// Prints, one JSON object a line, the AG-UI events the renderer makes of every run-event kind, on
// run streams that succeed, fail and stop for approval, and on a session stream;
// tests/support/agui_check.mjs validates them against the protocol's schema.
#include <cstdio>
#include <vector>

#include "transport/render.h"

namespace tessarune::transport {
namespace {

using contract::RunEvent;
using Kind = contract::RunEventKind;

class Stdout final : public Writer {
 public:
  Result<void> Write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return ok();
  }
};

RunEvent ev(Kind kind) {
  RunEvent e;
  e.Kind = kind;
  e.RunID = "run-1";
  e.MsgID = "msg-1";
  e.Text = "text";
  e.Role = "assistant";
  e.Owner = "main";
  e.ToolID = "call-1";
  e.ToolName = "execute";
  e.Agent = "main";
  e.Code = "upstream";
  e.InterruptID = "int-1";
  e.Reason = "denied";
  e.Usage = {"main", "provider", "model", 10, 100, 80, 0, Time::now()};
  e.Interrupts = {{"int-1", "tool_call", "Run ls?", {{"tool", "execute"}}, "sub-1"}};
  e.Pending = {{"int-1", contract::InterruptDetail{"call-1", "execute", R"({"command":"ls"})", "Run ls?",
                                                   "main", "", Time::now()}},
               {"int-2", std::nullopt}};
  return e;
}

Channel<RunEvent> queue_of(std::vector<RunEvent> events) {
  Channel<RunEvent> q(0);
  for (auto& e : events) q.send(std::move(e));
  q.close();
  return q;
}

int run() {
  Stdout out;
  std::vector<RunEvent> all;
  for (int k = 0; k <= 18; ++k) {
    if (static_cast<Kind>(k) == Kind::interrupt) continue;
    all.push_back(ev(static_cast<Kind>(k)));
  }
  RunEvent sub = ev(Kind::text_delta);
  sub.Sub = "sub-1";
  all.push_back(sub);
  (void)RenderStream(out, "thread-1", "run-1", queue_of(all));                    // success
  (void)RenderStream(out, "thread-1", "run-2", queue_of({ev(Kind::run_error)}));  // failure
  (void)RenderStream(out, "thread-1", "run-3", queue_of({ev(Kind::interrupt)}));  // approval
  (void)RenderSession(
      out, "thread-1",
      queue_of({ev(Kind::approval_pending), ev(Kind::approval_resolved), ev(Kind::run_started)}));
  return 0;
}

}  // namespace
}  // namespace tessarune::transport

int main() {
  return tessarune::transport::run();
}
