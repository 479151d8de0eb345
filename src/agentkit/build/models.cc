/*
 * Turns a "<provider>/<model>" reference into a chat client. Resolve finds the two declarations in
 * a configuration; FromConfig takes such a pair of pointers, settles the time-out, puts the logged
 * HTTP client under the model client and returns the result. The pointers from Resolve reach into
 * the configuration, so it has to outlive the FromConfig call that uses them.
 */
#include "agentkit/build/models.h"

#include "agentkit/obs/httplog/httplog.h"
#include "agentkit/spec/parsers.h"
#include "base/text.h"
#include "llm/common/common.h"

namespace tessarune::build {

Result<ResolvedModel> Resolve(const spec::Config& cfg, std::string_view ref) {
  const spec::Ref r = TRY(spec::ParseRef(ref));
  const auto provider = cfg.Providers.find(r.ProviderID);
  if (provider == cfg.Providers.end()) {
    return failf("llm: provider {} is not declared under .tessarune/llm/ (declared: {})",
                 text::quote(r.ProviderID), joinProviderIDs(cfg));
  }
  // Models are keyed by the whole reference, not by the model part alone, so two providers can
  // declare the same model id. The provider is looked up first so that an unknown one gets its own
  // message.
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

httpclient::HttpClient loggedHTTPClient(Duration timeout, const decl::Provider& provider,
                                        std::optional<logging::Logger> log, bool dump_bodies) {
  return httplog::Wrap(httpclient::HttpClient{.timeout = timeout}, provider.ID, std::move(log),
                       {httplog::WithRequestBodyDump(dump_bodies)});
}

Result<std::shared_ptr<framework::ChatModel>> FromConfig(const Context& ctx, const decl::Provider* provider,
                                                         const decl::Model* model,
                                                         std::optional<logging::Logger> log,
                                                         bool dump_bodies) {
  if (provider == nullptr) return failf("llm: provider is nil");
  if (model != nullptr && model->IsEmbedding()) {
    return failf("llm: model {} is kind embedding and cannot be built as a chat model; use llm.NewEmbedder",
                 text::quote(model->ID));
  }
  // The more specific time-out wins, and zero or less counts as unset: 60 s on the provider and 10
  // s on the model give 10 s, neither set gives 300 s.
  Duration timeout = kDefaultChatTimeout;
  if (provider->Timeout.value() > Duration::zero()) timeout = provider->Timeout.value();
  llm::Config cfg{.ProviderID = provider->ID,
                  .APIKey = provider->APIKey,
                  .BaseURL = provider->BaseURL,
                  .HintKeys = provider->HintKeys,
                  .ExtraFields = provider->Extra};
  if (model != nullptr) {
    cfg.Model = model->ID;
    if (model->Timeout.value() > Duration::zero()) timeout = model->Timeout.value();
  }
  // Comes after both time-outs are read, because the client takes its time-out when it is built.
  cfg.HTTPClient = loggedHTTPClient(timeout, *provider, std::move(log), dump_bodies);
  auto chat = llm::New(ctx, &cfg);
  if (!chat) return fail(wrapf(chat.error(), "llm: build provider {}", text::quote(provider->ID)));
  return std::shared_ptr<framework::ChatModel>(std::move(*chat));
}

}  // namespace tessarune::build
