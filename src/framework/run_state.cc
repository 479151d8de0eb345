/*
 * Turns the state of an interrupted run into ordered JSON and back, checking it on the way in.
 * Writing goes from the run to its calls, then to their addresses and typed values, and gives up
 * at the first value that cannot be encoded. Reading takes the same path through read_run,
 * read_call and read_interrupt, which enters read_run again for a nested run. A nested run stays
 * JSON inside its call record instead of becoming a RunState there, so it is written back as it
 * stands.
 */
#include "framework/run_state.h"

#include "base/json_record.h"

namespace tessarune::framework::detail {

namespace {

using json::Ordered;
using json::OrderedFieldReader;

Ordered address_to_json(const Address& a) {
  Ordered out = Ordered::array();
  for (const AddressSegment& s : a) out.push_back(Ordered{{"id", s.id}, {"type", s.type}});
  return out;
}

Result<void> read_address(const Ordered& j, Address& out) {
  if (!j.is_array()) return failf("an address must be an array");
  for (const Ordered& item : j) {
    AddressSegment s;
    TRY(json::read_fields(item, "AddressSegment", [&](OrderedFieldReader& r) {
      r.get("id", s.id);
      r.get("type", s.type);
    }));
    out.push_back(std::move(s));
  }
  return ok();
}

Result<Ordered> call_to_json(const CallRecord& c) {
  Ordered o{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}};
  // A result ends the record here, without the interrupt fields: read_call refuses a call that
  // carries both.
  if (c.result) {
    o["result"] = *c.result;
    return o;
  }
  Ordered in{{"id", c.interrupt_id}, {"address", address_to_json(c.address)}};
  in["info"] = TRY(encode_typed_value(c.info));
  in["state"] = TRY(encode_typed_value(c.state));
  // Left out when the interrupt has no nested run; read_interrupt also takes an explicit null as
  // none.
  if (c.run) in["run"] = *c.run;
  o["interrupt"] = std::move(in);
  return o;
}

// Gives the decoding the Result<void> form that the field callbacks return.
Result<void> read_typed(const Ordered& j, TypedValue& out) {
  out = TRY(decode_typed_value(j));
  return ok();
}

// What a run's reading keeps of its nested runs: their JSON, or nothing (a nested run's reading only
// checks the runs under it, so a deep nesting is read once, not once per level).
enum class Nested { keep, check };

// Declared ahead because read_interrupt and read_run call each other.
Result<RunState> read_run(const Ordered& j, Nested nested);

Result<void> read_interrupt(const Ordered& j, CallRecord& c, Nested nested) {
  TRY(json::read_fields(j, "interrupt", [&](OrderedFieldReader& r) {
    r.get("id", c.interrupt_id);
    r.with("address", [&](const Ordered& v) { return read_address(v, c.address); });
    r.with("info", [&](const Ordered& v) { return read_typed(v, c.info); });
    r.with("state", [&](const Ordered& v) { return read_typed(v, c.state); });
    r.with("run", [&](const Ordered& v) -> Result<void> {
      if (v.is_null()) return ok();
      TRY(read_run(v, Nested::check));  // refused here rather than when the nested run resumes
      // The kept JSON already holds the deeper levels. When run A nests B and B nests C, A's call
      // keeps B's JSON with C inside it; C is parsed and checked, but gets no copy of its own.
      if (nested == Nested::keep) c.run = v;
      return ok();
    });
  }));
  if (c.interrupt_id.empty()) return failf("an interrupted call needs its interrupt id");
  return ok();
}

Result<void> read_call(const Ordered& j, CallRecord& c, Nested nested) {
  bool interrupted = false;
  TRY(json::read_fields(j, "call", [&](OrderedFieldReader& r) {
    r.get("id", c.id);
    r.get("name", c.name);
    r.get("arguments", c.arguments);
    r.with("result", [&](const Ordered& v) -> Result<void> {
      // Checked first, because get on another JSON type would throw instead of returning an error.
      if (!v.is_string()) return failf("a call's result must be a string");
      c.result = v.get<std::string>();
      return ok();
    });
    r.with("interrupt", [&](const Ordered& v) {
      interrupted = true;
      return read_interrupt(v, c, nested);
    });
  }));
  if (c.id.empty()) return failf("a call needs its id");
  // Exactly one of the two must be there. With both, the flags are true and true; with neither,
  // false and false; either way they compare equal and the call is refused.
  if (interrupted == c.result.has_value())
    return failf("call {} needs either a result or an interrupt", c.id);
  return ok();
}

Result<RunState> read_run(const Ordered& j, Nested nested) {
  if (!j.is_object()) return failf("a run state must be an object");
  RunState s;
  TRY(json::read_fields(j, "run", [&](OrderedFieldReader& r) {
    r.get("agent", s.agent);
    r.get("iterations", s.iterations);
    r.array("todos", [&](const Ordered& item, std::string_view where) -> Result<void> {
      Todo t;
      TRY(json::read_fields(item, where, [&](OrderedFieldReader& tr) {
        tr.get("content", t.content);
        tr.get("status", t.status);
      }));
      s.todos.push_back(std::move(t));
      return ok();
    });
    r.array("messages", [&](const Ordered& item, std::string_view where) -> Result<void> {
      auto m = message_from_json(json::Json(item));
      // The item's place in the array is put before the error, so a bad message can be found in a
      // long state.
      if (!m) return fail(wrap(where, m.error()));
      s.messages.push_back(std::make_shared<Message>(std::move(*m)));
      return ok();
    });
    r.array("calls", [&](const Ordered& item, std::string_view where) -> Result<void> {
      CallRecord c;
      if (auto read = read_call(item, c, nested); !read) return fail(wrap(where, read.error()));
      s.calls.push_back(std::move(c));
      return ok();
    });
  }));
  if (s.agent.empty()) return failf("a run state needs its agent's name");
  // Zero passes.
  if (s.iterations < 0) return failf("a run state's iteration count is negative");
  return s;
}

}  // namespace

Result<json::Ordered> run_state_to_json(const RunState& s) {
  Ordered todos = Ordered::array();
  for (const Todo& t : s.todos) todos.push_back(Ordered{{"content", t.content}, {"status", t.status}});
  Ordered messages = Ordered::array();
  // A null message is written as an empty one, so the others keep their positions in the array.
  for (const MessagePtr& m : s.messages) messages.push_back(m ? to_json(*m) : to_json(Message{}));
  Ordered calls = Ordered::array();
  for (const CallRecord& c : s.calls) calls.push_back(TRY(call_to_json(c)));
  return Ordered{{"agent", s.agent},
                 {"iterations", s.iterations},
                 {"todos", std::move(todos)},
                 {"messages", std::move(messages)},
                 {"calls", std::move(calls)}};
}

Result<RunState> run_state_from_json(const json::Ordered& j) {
  // Only the outermost run keeps its calls' nested JSON; read_interrupt reads the runs below it
  // with check.
  return read_run(j, Nested::keep);
}

}  // namespace tessarune::framework::detail
