// The approval gate and the trusted scope.
#include "build/gate.h"

#include <nlohmann/json.hpp>

#include "approval/approval.h"
#include "base/path.h"
#include "base/text.h"
#include "contract/contract.h"
#include "framework/interrupt.h"
#include "helpers/helpers.h"

namespace tessarune::build {

// Parsing runs with exceptions off, so malformed JSON comes back as a discarded value and fails
// the object test, as an array or a number does. A miss ends in the empty string, which trusted()
// takes as no path and so as no trust. For key "path", {"path":" a.md "} gives "a.md" and
// {"path":7} gives "".
std::string pathArgument(std::string_view args, std::string_view key) {
  if (text::trim_space(args).empty()) return {};
  const auto j = nlohmann::json::parse(args, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return std::string(text::trim_space(it->get_ref<const std::string&>()));
}

std::vector<std::string> scope::roots(const Context& ctx) const {
  std::vector<std::string> out;
  for (std::string root : {fsx::ProjectRoot(ctx), contract::SessionWorkspace(ctx), configRoot}) {
    if (!root.empty()) out.push_back(std::move(root));
  }
  return out;
}

// The null test of local comes first, so without it even a name in trustedWriters is not trusted.
// A path that cannot be read from the arguments also ends in false, which leads to the approval
// question.
bool scope::trusted(const Context& ctx, std::string_view tool, std::string_view args) const {
  if (!local) return false;
  if (trustedWriters.contains(tool)) return true;
  if (tool == "config_write") {
    const std::string p = pathArgument(args, "path");
    // The lexical join resolves "..", so a path that climbs out is tested where it lands.
    return !p.empty() && !configRoot.empty() && local->InsideRoot(ctx, configRoot, path::join(configRoot, p));
  }
  if (tool != "write_file" && tool != "edit_file") return false;
  const std::string p = pathArgument(args, "file_path");
  if (p.empty()) return false;
  // The target is made absolute once and then tested against each root; one match is enough. Since
  // roots() includes configRoot, write_file and edit_file can be trusted there as well as
  // config_write.
  const std::string target = local->AbsolutePath(ctx, p);
  for (const std::string& root : roots(ctx)) {
    if (local->InsideRoot(ctx, root, target)) return true;
  }
  return false;
}

bool approvalMiddleware::waived(const Context& ctx, std::string_view tool, std::string_view args) const {
  const contract::AuthorizationMode mode = contract::ModeOf(ctx);
  if (mode == contract::ModeFull) return true;
  return mode == contract::ModeTrusted && scope_.trusted(ctx, tool, args);
}

namespace {

// The arguments go in twice: inside ApprovalInfo for whoever answers, and as the saved state.
// decide() reads that state back as a std::string, so the two types must stay the same.
Error askFor(const Context& ctx, const std::string& tool, const std::string& args) {
  return framework::stateful_interrupt(ctx, framework::TypedValue::of(approval::ApprovalInfo{tool, args}),
                                       framework::TypedValue::of(args));
}

}  // namespace

Result<approvalMiddleware::Verdict> approvalMiddleware::decide(const Context& ctx, const std::string& tool,
                                                               const std::string& args) const {
  const framework::InterruptState before = framework::get_interrupt_state(ctx);
  if (!before.was_interrupted) return fail(askFor(ctx, tool, args));
  const std::string* stored_ptr = before.state.get<std::string>();
  const std::string stored = stored_ptr ? *stored_ptr : std::string();
  const auto resume = framework::get_resume_context<approval::Decision>(ctx);
  // The question is repeated with stored, not args, so the saved arguments last through resumes
  // that answer other calls first.
  if (!resume.is_target) return fail(askFor(ctx, tool, stored));
  // A missing decision is an error, whereas a rejection is a Verdict with run false, whose text
  // becomes the tool's result.
  if (!resume.has_data)
    return failf("tool {}: approval decision is missing, refusing to run", text::quote(tool));
  if (resume.data.Approved) return Verdict{.args = stored, .run = true};
  if (resume.data.Reason.empty())
    return Verdict{.refusal = fmt::format("tool {} was rejected", text::quote(tool))};
  return Verdict{.refusal = fmt::format("tool {} was rejected: {}", text::quote(tool), resume.data.Reason)};
}

// The returned endpoint holds a bare this, so the middleware must outlive it. Refuse turns the
// refusal text into the endpoint's own result type, which lets one body serve the plain and the
// streamed form.
template <class Endpoint, class Refuse>
Endpoint approvalMiddleware::gated(Endpoint next, std::string tool, Refuse refuse) const {
  return [this, next = std::move(next), tool = std::move(tool), refuse](const Context& ctx, std::string args,
                                                                        const framework::ToolOptions& opts) ->
         typename Endpoint::result_type {
           // Tested first on every call, the resumed one after an approval included.
           if (waived(ctx, tool, args)) return next(ctx, std::move(args), opts);
           // TRY passes an interrupt or a missing decision up as an error, so next is not reached
           // in either case.
           Verdict v = TRY(decide(ctx, tool, args));
           if (!v.run) return refuse(v.refusal);
           return next(ctx, std::move(v.args), opts);
         };
}

Result<framework::InvokableEndpoint> approvalMiddleware::wrap_invokable_tool_call(
    const Context&, framework::InvokableEndpoint next, const framework::ToolCallContext* call) {
  // The tier is looked up once, at wrapping, while the authorization mode is read from the context
  // of each call.
  if (!call || policy_->TierOf(call->name) == TierAllow) return next;
  return gated(std::move(next), call->name, [](const std::string& text) { return text; });
}

Result<framework::StreamableEndpoint> approvalMiddleware::wrap_streamable_tool_call(
    const Context&, framework::StreamableEndpoint next, const framework::ToolCallContext* call) {
  if (!call || policy_->TierOf(call->name) == TierAllow) return next;
  return gated(std::move(next), call->name,
               [](const std::string& text) { return helpers::SingleChunkReader(text); });
}

}  // namespace tessarune::build
