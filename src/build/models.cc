/*
 * Turns a model reference and an agent's intent into a chat model ready for calls. BuildModel
 * drives the rest: Resolve finds the declarations, FromConfig makes the client over a logged HTTP
 * client, RequestOptionsFor merges the extra fields, and the wrappers go on from the inside out.
 * Replies travel back the other way and get their stamp in stampedModel. Resolve returns pointers
 * into the configuration, so that must stay alive while the model is being built.
 */
#include "build/models.h"

#include "base/text.h"
#include "build/call_guard.h"
#include "message/message.h"
#include "obs/httplog/httplog.h"
#include "spec/parsers.h"

namespace tessarune::build {
namespace {

using framework::MessagePtr;

// The level an agent's calls run at: its own, else the model's default.
std::string effectiveLevel(const decl::Model* model, std::string_view level) {
  // A level given by the agent is returned as it is, without checking that the model declares it.
  // With no model there is no default, and an empty level stays empty.
  if (!level.empty() || model == nullptr) return std::string(level);
  return model->ReasoningDefault;
}

// Each key of layer over out; out's values under those keys are replaced whole.
void overlay(decl::ValueMap& out, const decl::ValueMap& layer) {
  // The merge is shallow: {a: {x: 1}, b: 2} under a layer {a: {y: 3}} becomes {a: {y: 3}, b: 2},
  // and x is gone.
  for (const auto& [key, value] : layer) out.insert_or_assign(key, value);
}

}  // namespace

Result<ResolvedModel> Resolve(const spec::Config& cfg, std::string_view ref) {
  const spec::Ref r = TRY(spec::ParseRef(ref));
  // The provider is looked up first, so a reference with an unknown provider fails with the list
  // of declared ones and not with a message about the model.
  const auto provider = cfg.Providers.find(r.ProviderID);
  if (provider == cfg.Providers.end()) {
    return failf("llm: provider {} is not declared under .tessarune/llm/ (declared: {})",
                 text::quote(r.ProviderID), joinProviderIDs(cfg));
  }
  // The key is the whole reference, not the model id alone, so two providers can each declare a
  // model with the same id.
  const auto model = cfg.Models.find(std::string(ref));
  if (model == cfg.Models.end()) {
    return failf("llm: provider {} does not declare model {}", text::quote(r.ProviderID),
                 text::quote(r.ModelID));
  }
  return ResolvedModel{.Provider = &provider->second, .Model = &model->second};
}

std::string joinProviderIDs(const spec::Config& cfg) {
  if (cfg.Providers.empty()) return "none";
  std::string out;
  for (const auto& [id, provider] : cfg.Providers) {  // a std::map is in byte order already
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

Duration requestTimeout(const decl::Provider& provider, const decl::Model* model, Duration fallback) {
  // Zero or less counts as not set. With 0 on the model, 60 s on the provider and a fallback of
  // 300 s, the result is 60 s.
  if (model != nullptr && model->Timeout.value() > Duration::zero()) return model->Timeout.value();
  if (provider.Timeout.value() > Duration::zero()) return provider.Timeout.value();
  return fallback;
}

httpclient::HttpClient loggedHTTPClient(Duration timeout, const decl::Provider& provider,
                                        std::optional<logging::Logger> log, bool dump_bodies) {
  return httplog::Wrap(httpclient::HttpClient{.timeout = timeout}, provider.ID, std::move(log),
                       {httplog::WithRequestBodyDump(dump_bodies)});
}

Result<std::shared_ptr<framework::ChatModel>> FromConfig(const Context& ctx, const decl::Provider* provider,
                                                         const decl::Model* model,
                                                         std::optional<logging::Logger> log,
                                                         bool dump_bodies) {
  // Must come before anything else, because the provider is dereferenced for the time-out and the
  // client settings below.
  if (provider == nullptr) return failf("llm: provider is nil");
  if (model != nullptr && model->IsEmbedding()) {
    return failf("llm: model {} is kind embedding and cannot be built as a chat model; use llm.NewEmbedder",
                 text::quote(model->ID));
  }
  // Without a model the name stays empty, and the time-out is the provider's or
  // kDefaultChatTimeout.
  llm::Config cfg{.ProviderID = provider->ID,
                  .APIKey = provider->APIKey,
                  .BaseURL = provider->BaseURL,
                  .Model = model != nullptr ? model->ID : std::string(),
                  .HTTPClient = loggedHTTPClient(requestTimeout(*provider, model, kDefaultChatTimeout),
                                                 *provider, std::move(log), dump_bodies),
                  .HintKeys = provider->HintKeys,
                  .ExtraFields = provider->Extra};
  auto chat = llm::New(ctx, &cfg);
  if (!chat) return fail(wrapf(chat.error(), "llm: build provider {}", text::quote(provider->ID)));
  return std::shared_ptr<framework::ChatModel>(std::move(*chat));
}

llm::RequestOptions RequestOptionsFor(const decl::Provider& provider, const decl::Model* model,
                                      std::string_view level, std::optional<float> temperature,
                                      std::optional<int> max_tokens) {
  // Works on a copy, so the declaration is unchanged. Example: provider extra {temperature: 0.2,
  // top_p: 0.9}, model extra {top_p: 0.5} and an agent temperature of 0.7 leave {top_p: 0.5} as
  // extra fields, with 0.7 in Temperature.
  decl::ValueMap extra = provider.Extra;
  if (model != nullptr) {
    overlay(extra, model->Extra);
    // When the model has no fields for the level, this layer adds nothing and the two before it
    // stand.
    if (auto fields = model->LevelFields(effectiveLevel(model, level))) overlay(extra, *fields);
  }
  // Erased after all layers are merged, so the key goes whichever layer brought it. Without an
  // agent setting the key stays and is sent as an extra field.
  if (temperature) extra.erase("temperature");
  if (max_tokens) extra.erase("max_tokens");
  return llm::RequestOptions{.ExtraFields = std::move(extra),
                             .Model = model != nullptr ? model->ID : std::string(),
                             .Temperature = temperature,
                             .MaxTokens = max_tokens};
}

// The reasoning level goes through effectiveLevel both for the request options and for the stamp,
// so the stamp names the level whose fields were merged. Whether request bodies are logged follows
// the server setting LogRequests.
Result<std::shared_ptr<framework::ChatModel>> BuildModel(const Context& ctx, const spec::Config& cfg,
                                                         std::string_view ref, const CallIntent& intent,
                                                         std::optional<logging::Logger> log) {
  const ResolvedModel resolved = TRY(Resolve(cfg, ref));
  const decl::Model& model = *resolved.Model;
  auto chat = TRY(FromConfig(ctx, resolved.Provider, &model, std::move(log), cfg.Server.LogRequests));
  const std::string& field = model.ReasoningField;
  // A model that names no separate source field uses the same field for both.
  const std::string& from = model.ReasoningFieldFrom.empty() ? field : model.ReasoningFieldFrom;
  const llm::RequestOptions opts =
      RequestOptionsFor(*resolved.Provider, &model, intent.Reasoning, intent.Temperature, intent.MaxTokens);
  // opts is passed without a move because its extra fields are still tested below.
  std::shared_ptr<framework::ChatModel> stack = llm::AttachRequestOptions(std::move(chat), field, from, opts);
  // The fixed options carry no empty extra fields, and without them the client would send its
  // default ones: the provider's `extra`, which may hold the very keys the agent set itself.
  if (opts.ExtraFields.empty()) stack = llm::AttachCallOptions(std::move(stack), {llm::WithExtraFields({})});
  // A resolved reference is never empty, so the stamp is always there.
  stack = std::make_shared<stampedModel>(std::move(stack), std::string(ref),
                                         effectiveLevel(&model, intent.Reasoning));
  // The guard goes on last, so replies that reach it are already stamped.
  return std::shared_ptr<framework::ChatModel>(std::make_shared<callGuardModel>(std::move(stack)));
}

Result<MessagePtr> stampedModel::generate(const Context& ctx, std::span<const MessagePtr> messages,
                                          const framework::CallOptions& opts) {
  // A failed call returns here, before there is a reply to stamp.
  MessagePtr reply = TRY(inner_->generate(ctx, messages, opts));
  message::StampModel(reply, ref_, tier_);
  return reply;
}

Result<StreamReader<MessagePtr>> stampedModel::stream(const Context& ctx,
                                                      std::span<const MessagePtr> messages,
                                                      const framework::CallOptions& opts) {
  // The returned reader owns the inner stream and its own copies of the reference and level, so it
  // does not depend on this object living as long as the stream.
  auto in = TRY(inner_->stream(ctx, messages, opts));
  // The first chunk gets the stamp as the reader takes it.
  return StreamReader<MessagePtr>::pulling(
      [in = std::move(in), ref = ref_, tier = tier_,
       stamped = false](const Context* ctx) mutable -> Result<std::optional<MessagePtr>> {
        // An exception thrown while reading becomes an error value, so the reader's caller has one
        // way of failing to handle.
        try {
          auto item = in.recv(ctx);
          // Three tests in order: no error, not the end of the stream, not stamped yet. An error
          // or the end passes through untouched, and only a real chunk sets the flag.
          if (item && *item && !stamped) {
            message::StampModel(**item, ref, tier);
            stamped = true;
          }
          return item;
        } catch (const std::exception& e) {
          return fail(errorf("build: stamped stream: {}", e.what()));
        }
      });
}

Result<std::shared_ptr<framework::ChatModel>> stampedModel::with_tools(
    std::vector<framework::ToolInfo> tools) const {
  // Binding tools gives back another model, which has to be wrapped again or its replies would
  // carry no stamp. This object stays as it was.
  auto bound = TRY(inner_->with_tools(std::move(tools)));
  return std::shared_ptr<framework::ChatModel>(std::make_shared<stampedModel>(std::move(bound), ref_, tier_));
}

}  // namespace tessarune::build
