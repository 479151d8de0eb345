/*
 * Turns a request body into a runInput, then answers questions about it from its fields alone,
 * with no session or server state. Decoding checks shape, not meaning: v2Run afterwards makes a
 * run id if none was sent, tests it with validRunID, and lets isAttachRequest choose between
 * joining a live run and startRun. That last path falls back on lastUserText when the query is
 * blank.
 */
#include "api/run_input.h"

#include "api/body.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::api {
namespace {

Result<void> readDecision(const json::Json& v, std::string_view where, run::ApprovalDecision& d) {
  return json::read_fields(v, where, [&](json::FieldReader& r) {
    r.get("interruptId", d.InterruptID);
    // A missing or null payload is a refusal without a reason.
    r.object("payload", [&](json::FieldReader& p) {
      p.get("approved", d.Approved);
      p.get("reason", d.Reason);
    });
  });
}

}  // namespace

Result<runInput> decodeRunInput(std::string_view body) {
  const json::Json v = TRY(json::parse(body));
  runInput in;
  TRY(json::read_fields(v, "runInput", [&](json::FieldReader& r) {
    r.get("threadId", in.threadId);
    r.get("runId", in.runId);
    r.get("query", in.query);
    r.array("messages", [&](const json::Json& item, std::string_view where) {
      // The reference holds only until the next emplace_back, which may move the elements, so the
      // fields are read before this callback returns.
      runMessage& m = in.messages.emplace_back();
      return json::read_fields(item, where, [&](json::FieldReader& f) {
        f.get("role", m.role);
        f.get("content", m.content);
      });
    });
    r.array("resume", [&](const json::Json& item, std::string_view where) {
      return readDecision(item, where, in.resume.emplace_back());
    });
    r.array("attachments", [&](const json::Json& item, std::string_view where) {
      runAttachment& a = in.attachments.emplace_back();
      return json::read_fields(item, where, [&](json::FieldReader& f) {
        f.get("name", a.name);
        f.get("path", a.path);
      });
    });
  }));
  return in;
}

bool validRunID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char ch : id) {
    // Each byte is tested by explicit ranges, so no locale matters and the bytes of a non-ASCII
    // letter fail. A space fails too, which is why v2Run trims before it asks.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '_' || ch == ':' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool isAttachRequest(const runInput& in) {
  return !text::trim_space(in.runId).empty() && text::trim_space(in.query).empty() && in.messages.empty() &&
         in.resume.empty() && in.attachments.empty();
}

std::string lastUserText(const std::vector<runMessage>& messages) {
  // Newest first, passing over user messages without text: user "fix it", assistant "ok", user " "
  // gives "fix it".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    std::string text;
    if (it->content.is_string()) {
      text = it->content.get<std::string>();
    } else if (it->content.is_array()) {
      for (const json::Json& part : it->content) {
        // The object test comes first because value() needs an object. A part without a type
        // compares as null and is skipped; text parts are joined with no separator, "ab" and "cd"
        // as "abcd".
        if (!part.is_object() || part.value("type", json::Json()) != "text") continue;
        const auto t = part.find("text");
        if (t != part.end() && t->is_string()) text += t->get<std::string>();
      }
    }
    const std::string_view trimmed = trimBlanks(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace tessarune::api
