// What POST /v2/run does before a stream opens: a new message, or the user's decisions, handed to
// the runtime as a turn.
#include <sys/stat.h>

#include <cerrno>

#include "api/body.h"
#include "api/commands.h"
#include "api/run_input.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "message/message.h"

namespace tessarune::api {
namespace {

// A refusal of the request's attachment: the client's to mend, answered 400.
Error refused(std::string text) {
  return Error::with_cause(std::move(text), ErrInvalidAttachment);
}

// Only regular files inside the workspace; the model-input builder checks the file again when the
// turn reads it.
Result<std::vector<message::Attachment>> resolveAttachments(storage::Session& s,
                                                            const std::vector<runAttachment>& list) {
  std::vector<message::Attachment> out;
  for (const runAttachment& a : list) {
    const std::string name = text::quote(a.name);
    if (text::trim_space(a.path).empty())
      return fail(refused(fmt::format("attachment {} has no path", name)));
    auto file = s.ResolveWorkspaceFile(a.path);
    if (!file) return fail(refused(fmt::format("attachment {}: {}", name, file.error().message())));
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) {
      const int code = errno;
      const Error err = wrap(fmt::format("attachment {}", name), fs::sys_error("stat", *file, code));
      if (code == ENOENT || code == ENOTDIR) return fail(refused(err.message()));
      return fail(err);
    }
    if (S_ISDIR(st.st_mode)) return fail(refused(fmt::format("attachment {} is a directory", name)));
    if (!S_ISREG(st.st_mode)) return fail(refused(fmt::format("attachment {} is not a regular file", name)));
    out.push_back(message::Attachment{.Name = a.name.empty() ? path::base(a.path) : a.name,
                                      .Path = a.path,
                                      .Size = static_cast<int64_t>(st.st_size),
                                      .MIME = message::MIMEOfExt(a.path)});
  }
  return out;
}

// Each decision must name a pending interrupt exactly; order and repeats are kept.
Result<std::vector<run::ApprovalDecision>> checkDecisions(storage::Session& s,
                                                          const std::vector<run::ApprovalDecision>& sent) {
  const auto pending = TRY(s.PendingApproval());
  if (!pending || pending->Interrupts.empty()) return fail(run::ErrNoPendingInterrupt);
  for (const run::ApprovalDecision& d : sent) {
    bool known = false;
    for (const auto& p : pending->Interrupts)
      known = known || (!d.InterruptID.empty() && p.InterruptID == d.InterruptID);
    if (!known) return fail(ErrInterruptMismatch);
  }
  return sent;
}

// Ledger rows fold by run id: a new run under an old id would overwrite the old run's row.
Result<void> ensureUnusedRunID(const Context& ctx, storage::Session& s, std::string_view run_id) {
  const auto ledger = s.RunLedger();
  if (!ledger) return ok();
  for (const storage::Run& r : TRY(ledger->List(ctx))) {
    if (r.RunID == run_id) return fail(ErrRunIDUsed);
  }
  return ok();
}

}  // namespace

const Error ErrRunIDUsed("runId is already used in this session");

Result<std::shared_ptr<run::Turn>> Server::startRun(const Context& ctx, storage::Session& s,
                                                    const runInput& in) {
  const std::string run_id(trimBlanks(in.runId));
  // An id made for this request is new to every ledger: no need to read the session's rows.
  if (!in.runIdMade) TRY(ensureUnusedRunID(ctx, s, run_id));
  if (!in.resume.empty()) {
    auto decisions = TRY(checkDecisions(s, in.resume));
    return rt_->Resume(ctx, s.ID(), run_id, std::move(decisions));
  }
  std::string text(trimBlanks(in.query));
  if (text.empty()) text = lastUserText(in.messages);
  auto attachments = TRY(resolveAttachments(s, in.attachments));
  if (text.empty() && attachments.empty()) return fail(ErrEmptyMessage);
  std::string expanded = TRY(expandCommand(text));
  return rt_->Submit(ctx, s.ID(), run_id, std::move(expanded), std::move(attachments));
}

}  // namespace tessarune::api
