// What the event-derivation tests share: a sink that records, scripted sources of agent
// events, and the messages and chunks they carry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emit/emit.h"
#include "framework/agent.h"
#include "framework/events.h"
#include "framework/message.h"

namespace tessarune::emit {

namespace fw = framework;
using contract::RunEvent;
using contract::RunEventKind;

// Keeps every published event; on_publish, when set before deriving, runs inside Publish.
class Recorder : public Sink {
 public:
  // The lock is held while on_publish runs, so a hook that calls events(), kinds() or first() on
  // the same recorder deadlocks on the mutex. The reference it gets points into the vector and is
  // good only for that call, as a later push may move the elements.
  void Publish(RunEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (on_publish) on_publish(events_.back());
  }
  // Returns a copy made under the lock, so a test can walk it while another thread still
  // publishes.
  std::vector<RunEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Gives the enumerators' numeric values in publishing order. Expectations such as {0, 1, 2}
  // therefore depend on how RunEventKind is numbered.
  std::vector<int> kinds() const {
    std::vector<int> out;
    for (const RunEvent& e : events()) out.push_back(static_cast<int>(e.Kind));
    return out;
  }
  // The first event of the kind; fails the test when there is none.
  RunEvent first(RunEventKind kind) const {
    for (const RunEvent& e : events()) {
      if (e.Kind == kind) return e;
    }
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with a
    // default event and its later checks may fail too.
    ADD_FAILURE() << "no event of kind " << static_cast<int>(kind);
    return {};
  }

  std::function<void(const RunEvent&)> on_publish;

 private:
  mutable std::mutex mu_;
  std::vector<RunEvent> events_;
};

// A source whose events are all in the pipe, and finished, before deriving starts.
class Script {
 public:
  explicit Script(std::vector<fw::AgentEvent> events) {
    // Nothing reads while the constructor emits, so the pipe must hold the whole script: three
    // events get a capacity of four. The extra place keeps the capacity above zero for an empty
    // script.
    auto [iterator, emitter] = fw::make_event_pipe(events.size() + 1);
    for (auto& e : events) emitter.emit(std::move(e));
    emitter.finish();
    iterator_ = std::move(iterator);
  }
  // Refers to a member, so the Script must outlive whatever reads from it.
  fw::AgentEventIterator& source() { return iterator_; }

 private:
  fw::AgentEventIterator iterator_;
};

// A config that is refused fails the test without ending it and yields nullptr, so a caller must
// not count on a usable agent.
inline std::shared_ptr<fw::ChatModelAgent> must_agent(fw::ChatModelAgentConfig cfg) {
  auto agent = fw::new_chat_model_agent(Context(), std::move(cfg));
  if (!agent) ADD_FAILURE() << agent.error().message();
  return agent ? *agent : nullptr;
}

inline fw::MessagePtr user(std::string content) {
  return std::make_shared<fw::Message>(fw::Message{.role = "user", .content = std::move(content)});
}
inline fw::MessagePtr assistant(std::string content) {
  return std::make_shared<fw::Message>(fw::Message{.role = "assistant", .content = std::move(content)});
}
inline fw::MessagePtr reasoning_chunk(std::string reasoning, std::string content = "") {
  auto m = assistant(std::move(content));
  m->reasoning_content = std::move(reasoning);
  return m;
}
// A streamed call comes in fragments that share an index. The first carries id and name, and later
// ones may leave both empty and add only arguments, as in call(0, "", "", ":1}").
inline fw::ToolCall call(std::optional<int> index, std::string id, std::string name, std::string args) {
  return fw::ToolCall{.index = index, .id = std::move(id), .type = "function", .function = {name, args}};
}
inline fw::MessagePtr calls_chunk(std::vector<fw::ToolCall> calls, std::string role = "assistant") {
  auto m = assistant("");
  m->role = std::move(role);
  m->tool_calls = std::move(calls);
  return m;
}
// Changes the message it is given and returns the same pointer. The total is not computed, so
// callers pass numbers that agree, such as 100, 20 and 120.
inline fw::MessagePtr with_usage(fw::MessagePtr m, int64_t prompt, int64_t completion, int64_t total) {
  m->response_meta =
      fw::ResponseMeta{.usage = fw::TokenUsage{
                           .prompt_tokens = prompt, .completion_tokens = completion, .total_tokens = total}};
  return m;
}

inline fw::AgentEvent stream_event(std::string agent, std::vector<fw::MessagePtr> chunks,
                                   std::optional<Error> end = std::nullopt) {
  auto stream =
      std::make_shared<fw::MessageStream>(fw::MessageStream::from(std::move(chunks), std::move(end)));
  return {.agent_name = std::move(agent),
          .output = fw::MessageVariant{.is_streaming = true, .stream = stream, .role = "assistant"}};
}
inline fw::AgentEvent message_event(std::string agent, fw::MessagePtr m) {
  // The role is copied before the message is moved into the variant, since m is null after the
  // move. The message passed in must not be null.
  std::string role = m->role;
  return {.agent_name = std::move(agent),
          .output = fw::MessageVariant{.message = std::move(m), .role = role}};
}
inline fw::AgentEvent tool_event(std::string agent, std::string id, std::string name, std::string content) {
  auto m = std::make_shared<fw::Message>(
      fw::Message{.role = "tool", .content = std::move(content), .tool_call_id = id, .tool_name = name});
  return message_event(std::move(agent), std::move(m));
}
inline fw::AgentEvent action_event(std::string agent, fw::AgentAction action) {
  return {.agent_name = std::move(agent), .action = std::move(action)};
}
inline fw::AgentEvent error_event(std::string agent, Error err) {
  return {.agent_name = std::move(agent), .error = std::move(err)};
}
// The event as a run at this address sends it.
inline fw::AgentEvent at(fw::Address address, fw::AgentEvent e) {
  e.address = std::move(address);
  return e;
}
// The address of a run of the root agent forked by the root's skill call c1.
inline fw::Address root_fork() {
  // The first and last segments are the same, so a fork's events can bear the root's agent name
  // and differ from the root's only by address.
  return {{"main", "agent"}, {"c1", "tool"}, {"main", "agent"}};
}

}  // namespace tessarune::emit
