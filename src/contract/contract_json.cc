// JSON forms of the contract records, as session state files and API bodies carry them.
#include "base/json_record.h"
#include "contract/contract.h"

namespace tessarune::contract {
namespace {

using json::OrderedFieldReader;
using json::put_nonempty;

}  // namespace

// All five counts are written, zeros included, so a run without usage still yields a complete
// object.
json::Ordered to_json(const Usage& u) {
  return json::Ordered{{"prompt_tokens", u.PromptTokens},
                       {"completion_tokens", u.CompletionTokens},
                       {"total_tokens", u.TotalTokens},
                       {"reasoning_tokens", u.ReasoningTokens},
                       {"cached_tokens", u.CachedTokens}};
}

Result<void> read_json(const json::Ordered& v, Usage& u) {
  return json::read_fields(v, "Usage", [&](OrderedFieldReader& r) {
    r.get("prompt_tokens", u.PromptTokens);
    r.get("completion_tokens", u.CompletionTokens);
    r.get("total_tokens", u.TotalTokens);
    r.get("reasoning_tokens", u.ReasoningTokens);
    r.get("cached_tokens", u.CachedTokens);
  });
}

json::Ordered to_json(const ContextUsage& u) {
  json::Ordered o = json::Ordered::object();
  o["agent"] = u.Agent;
  put_nonempty(o, "provider", u.Provider);
  put_nonempty(o, "model", u.Model);
  // Assigned directly, so a zero still appears; the fields that go through put_nonempty are the
  // ones a reader must expect to be absent.
  o["used_tokens"] = u.UsedTokens;
  o["context_window"] = u.ContextWindow;
  put_nonempty(o, "summarize_at", u.SummarizeAt);
  put_nonempty(o, "summarized", u.Summarized);
  json::put_time(o, "updated_at", u.UpdatedAt);
  return o;
}

Result<void> read_json(const json::Ordered& v, ContextUsage& u) {
  return json::read_fields(v, "ContextUsage", [&](OrderedFieldReader& r) {
    r.get("agent", u.Agent);
    r.get("provider", u.Provider);
    r.get("model", u.Model);
    r.get("used_tokens", u.UsedTokens);
    r.get("context_window", u.ContextWindow);
    r.get("summarize_at", u.SummarizeAt);
    r.get("summarized", u.Summarized);
    r.get("updated_at", u.UpdatedAt);
  });
}

Result<json::Ordered> to_json(const InterruptDetail& d) {
  json::Ordered o = json::Ordered::object();
  put_nonempty(o, "tool_call_id", d.ToolCallID);
  put_nonempty(o, "tool_name", d.ToolName);
  // Empty arguments are skipped before the check: empty text is not valid JSON and would make the
  // whole record fail.
  if (!d.Arguments.empty()) {
    // Written as the model sent them: what the user approves is byte for byte what runs.
    if (!json::valid(d.Arguments)) {
      // Parsed a second time only to learn the reason for the message. If this parser accepts the
      // text after all, the fixed wording stands in for its error.
      auto why = json::parse_ordered(d.Arguments);
      return fail(wrap("contract: the arguments of an interrupt detail are not JSON",
                       why ? Error("not one JSON value") : why.error()));
    }
    // Raw text goes into the output as it is, so the check above must come first: an unclosed
    // {"a":1 would break the document around it.
    o["arguments"] = json::raw(d.Arguments);
  }
  put_nonempty(o, "message", d.Message);
  put_nonempty(o, "requested_by_agent", d.RequestedByAgent);
  put_nonempty(o, "subagent_run_id", d.SubagentRunID);
  json::put_time(o, "created_at", d.CreatedAt);
  return o;
}

json::Ordered shown_arguments(std::string_view arguments) {
  // Unlike to_json this cannot fail: {"path":"a"} is shown as an object, while ls -l does not
  // parse and is shown as a string.
  auto parsed = json::parse_ordered(arguments);
  return parsed ? std::move(*parsed) : json::Ordered(std::string(arguments));
}

Result<void> read_json(const json::Ordered& v, InterruptDetail& d) {
  return json::read_fields(v, "InterruptDetail", [&](OrderedFieldReader& r) {
    r.get("tool_call_id", d.ToolCallID);
    r.get("tool_name", d.ToolName);
    // Raw JSON: any value, null included, comes back as its text, exactly when it was kept raw.
    r.with("arguments", [&](const json::Ordered& args) -> Result<void> {
      // Only a value kept raw still has its original spacing and number spelling; any other is
      // encoded afresh, so its text may differ from what was sent.
      const auto kept = json::raw_text(args);
      d.Arguments = kept ? std::string(*kept) : json::encode(args);
      return {};
    });
    r.get("message", d.Message);
    r.get("requested_by_agent", d.RequestedByAgent);
    r.get("subagent_run_id", d.SubagentRunID);
    r.get("created_at", d.CreatedAt);
  });
}

Result<json::Ordered> to_json(const PendingInterrupt& p) {
  json::Ordered o = json::Ordered::object();
  o["interrupt_id"] = p.InterruptID;
  // Without a detail the key is left out. Arguments that are not JSON fail the whole record here,
  // so no approval is written with part of its detail missing.
  if (p.Detail) o["detail"] = TRY(to_json(*p.Detail));
  return o;
}

Result<void> read_json(const json::Ordered& v, PendingInterrupt& p) {
  return json::read_fields(v, "PendingInterrupt", [&](OrderedFieldReader& r) {
    r.get("interrupt_id", p.InterruptID);
    r.with("detail", [&](const json::Ordered& d) -> Result<void> {
      // Null counts as no detail and leaves p.Detail as it was, which is empty in a fresh record.
      if (d.is_null()) return {};
      // Filled as a local first, so a failed read leaves no half-read detail in p.
      InterruptDetail detail;
      TRY(read_json(d, detail));
      p.Detail = std::move(detail);
      return {};
    });
  });
}

}  // namespace tessarune::contract
