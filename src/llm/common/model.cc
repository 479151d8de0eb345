/*
 * Adapts the OpenAI client to the framework's chat model. New() checks the configuration and
 * builds the client; generate() and stream() first bring the messages into a shape endpoints
 * accept, then call the client under a context that names the run, and pass failures through
 * wrap_error() with this provider's id and hint keys. For a stream that happens twice, once when
 * it is opened and again on each read.
 */
#include "framework/callbacks.h"
#include "llm/common/common.h"
#include "openai/chat.h"

namespace tessarune::llm {
namespace {

using framework::Message;
using framework::MessagePtr;

constexpr std::string_view kNoVisibleResponse =
    "[no visible response] The previous turn ended without an answer or a tool call. Treat it as empty — do "
    "not assume anything was said or done.";

// Plain content beside a part list moves into a leading text part of that list.
MessagePtr one_shape(const MessagePtr& m) {
  // Messages are shared pointers, so a message that needs no change is returned as it is, and one
  // that does is copied first. The caller's history is never edited.
  if (m->content.empty()) return m;
  if (!m->multi_content.empty()) {
    auto c = std::make_shared<Message>(*m);
    // Content "look" beside a list holding one image becomes empty content and the list [text
    // "look", image]. The text goes in front to keep its place before the parts, and content is
    // cleared so that it is not sent twice.
    c->multi_content.insert(c->multi_content.begin(),
                            framework::LegacyPart{.type = "text", .text = m->content});
    c->content.clear();
    return c;
  }
  if (!m->user_input_multi_content.empty()) {
    auto c = std::make_shared<Message>(*m);
    c->user_input_multi_content.insert(c->user_input_multi_content.begin(),
                                       framework::InputPart{.type = "text", .text = m->content});
    c->content.clear();
    return c;
  }
  return m;
}

// Endpoints refuse an assistant turn with nothing in it (one that ended after reasoning only).
MessagePtr with_visible_assistant_content(const MessagePtr& m) {
  // One non-empty field is enough to leave the message alone; an assistant turn with tool calls
  // and no text is therefore not touched.
  if (m->role != framework::kRoleAssistant || !m->content.empty() || !m->tool_calls.empty() ||
      !m->multi_content.empty() || !m->user_input_multi_content.empty() ||
      !m->assistant_output_multi_content.empty()) {
    return m;
  }
  // The copy keeps the message's other fields and replaces only the empty content.
  auto c = std::make_shared<Message>(*m);
  c->content = std::string(kNoVisibleResponse);
  return c;
}

// The client's chunks as they are, its error classified; made on the reader's thread.
StreamReader<MessagePtr> attributing_stream(StreamReader<MessagePtr> in, std::string provider,
                                            std::vector<std::string> hint_keys) {
  return StreamReader<MessagePtr>::pulling(
      [in = std::move(in), provider = std::move(provider),
       keys = std::move(hint_keys)](const Context* ctx) mutable -> Result<std::optional<MessagePtr>> {
        try {
          // The test below looks at the Result and not at the optional inside it, so an item
          // without a message passes through as no error. A null ctx counts as one that has not
          // ended.
          auto item = in.recv(ctx);
          // A wait that the reader's context ended is the reader's, not the provider's.
          if (!item && (ctx == nullptr || !ctx->done()))
            return fail(wrap_error(item.error(), provider, keys));
          return item;
        } catch (const std::exception& e) {
          return fail(errorf("llm/common: stream: {}", e.what()));
        }
      });
}

// Callbacks of this call name the component "ChatModel", unless a caller already named the run.
Context with_model_run_info(const Context& ctx, std::string type) {
  // An outer run's name is kept, so callbacks report the component the caller chose.
  if (framework::run_info_of(ctx) != nullptr) return ctx;
  return framework::with_run_info(ctx, framework::RunInfo{.type = std::move(type), .component = "ChatModel"});
}

}  // namespace

const tessarune::Error ErrConfigNil("llm/common: config is nil");
const tessarune::Error ErrBaseURLRequired("llm/common: base_url is required");

std::vector<MessagePtr> normalize_wire_shape(std::span<const MessagePtr> messages) {
  std::vector<MessagePtr> out;
  out.reserve(messages.size());
  // The result has the same length and order as the input. A null entry stays null at its index
  // instead of being dereferenced or dropped.
  for (const auto& m : messages) out.push_back(m ? with_visible_assistant_content(one_shape(m)) : m);
  return out;
}

Result<std::shared_ptr<ChatModel>> New(const Context&, const Config* cfg) {
  // These two checks come before any client is built, and each returns a fixed error that callers
  // can test for.
  if (cfg == nullptr) return fail(ErrConfigNil);
  if (cfg->BaseURL.empty()) return fail(ErrBaseURLRequired);
  openai::ChatConfig cc;
  cc.client.api_key = cfg->APIKey;
  cc.client.base_url = cfg->BaseURL;
  cc.client.model = cfg->Model;
  // Timeout only reaches the client built here as the default. When the configuration brings its
  // own HTTPClient, that one is used as it is and Timeout has no effect at this point.
  cc.client.http = cfg->HTTPClient.value_or(httpclient::HttpClient{nullptr, cfg->Timeout});
  if (!cfg->ExtraFields.empty()) cc.extra_fields = nlohmann::json(cfg->ExtraFields);
  auto cli = TRY(openai::ChatClient::create(std::move(cc)));
  return std::make_shared<ChatModel>(std::move(cli), cfg->ProviderID, cfg->HintKeys);
}

Result<MessagePtr> ChatModel::generate(const Context& ctx, std::span<const MessagePtr> messages,
                                       const framework::CallOptions& opts) {
  const auto wire = normalize_wire_shape(messages);
  // The span refers to the local vector, which lives until the call has returned.
  auto r = cli_->generate(with_model_run_info(ctx, type()), wire, opts);
  if (!r) return fail(wrap_error(r.error(), id_, hint_keys_));
  return r;
}

Result<StreamReader<MessagePtr>> ChatModel::stream(const Context& ctx, std::span<const MessagePtr> messages,
                                                   const framework::CallOptions& opts) {
  const auto wire = normalize_wire_shape(messages);
  auto r = cli_->stream(with_model_run_info(ctx, type()), wire, opts);
  // This covers a failure to open the stream. Errors that come later, between chunks, are
  // classified by attributing_stream(), which owns copies of the id and keys and so does not
  // depend on this object staying alive.
  if (!r) return fail(wrap_error(r.error(), id_, hint_keys_));
  return attributing_stream(std::move(*r), id_, hint_keys_);
}

Result<std::shared_ptr<framework::ChatModel>> ChatModel::with_tools(
    std::vector<framework::ToolInfo> tools) const {
  // Binding tools gives a new model and leaves this one unchanged. The id and hint keys go along,
  // as errors of the bound model would otherwise lose their provider and its hints.
  auto bound = TRY(cli_->with_tools(std::move(tools)));
  return std::shared_ptr<framework::ChatModel>(
      std::make_shared<ChatModel>(std::move(bound), id_, hint_keys_));
}

}  // namespace tessarune::llm
