/*
 * Turns the request settings of a configured model into call options and attaches them to a model,
 * so that they apply to every call made through it. Options() lists the settings that are present,
 * AttachRequestOptions() may add a body rewrite that renames the reasoning field, and
 * AttachCallOptions() wraps the model in an OptionedModel that lays these over the caller's
 * options.
 */
#include "base/json.h"
#include "base/rawjson.h"
#include "llm/common/common.h"

namespace tessarune::llm {
namespace {

using framework::CallOptions;
using framework::MessagePtr;

// Calls the inner model with the caller's options followed by fixed ones, which thus win.
class OptionedModel final : public framework::ChatModel {
 public:
  OptionedModel(std::shared_ptr<framework::ChatModel> inner, std::vector<CallOptions> opts)
      : inner_(std::move(inner)), opts_(std::move(opts)) {}

  Result<MessagePtr> generate(const Context& ctx, std::span<const MessagePtr> messages,
                              const CallOptions& caller) override {
    return inner_->generate(ctx, messages, with_fixed(caller));
  }
  Result<StreamReader<MessagePtr>> stream(const Context& ctx, std::span<const MessagePtr> messages,
                                          const CallOptions& caller) override {
    return inner_->stream(ctx, messages, with_fixed(caller));
  }
  Result<std::shared_ptr<framework::ChatModel>> with_tools(
      std::vector<framework::ToolInfo> tools) const override {
    // The inner model returns a new, unwrapped one, so it is wrapped again with the same options;
    // without this they would be lost as soon as tools are bound.
    auto bound = TRY(inner_->with_tools(std::move(tools)));
    return std::shared_ptr<framework::ChatModel>(std::make_shared<OptionedModel>(std::move(bound), opts_));
  }
  std::string type() const override { return inner_->type(); }

 private:
  CallOptions with_fixed(const CallOptions& caller) const {
    CallOptions out = caller;
    // Later options are laid over earlier ones, so the order of opts_ matters. A caller's
    // temperature of 0.2 followed by a fixed 0.7 goes out as 0.7, while fields no fixed option
    // sets keep the caller's value.
    for (const auto& o : opts_) out = out.then(o);
    return out;
  }

  std::shared_ptr<framework::ChatModel> inner_;
  std::vector<CallOptions> opts_;
};

}  // namespace

// A setting that is absent adds no entry and so leaves the caller's choice alone. With nothing set
// the list is empty, and AttachCallOptions() then adds no wrapper.
std::vector<CallOptions> RequestOptions::Options() const {
  std::vector<CallOptions> out;
  if (!Model.empty()) out.push_back({.model = Model});
  if (Temperature) out.push_back({.temperature = Temperature});
  if (MaxTokens) out.push_back({.max_tokens = MaxTokens});
  if (TopP) out.push_back({.top_p = TopP});
  if (!Stop.empty()) out.push_back({.stop = Stop});
  if (!ExtraHeaders.empty()) out.push_back(WithExtraHeader(ExtraHeaders));
  if (!ExtraFields.empty()) out.push_back(WithExtraFields(ExtraFields));
  return out;
}

CallOptions WithPayloadModifier(PayloadModifier m) {
  return {.rewrite_body = std::move(m)};
}

CallOptions WithExtraFields(const std::map<std::string, nlohmann::json>& fields) {
  return {.extra_fields = nlohmann::json(fields)};
}

CallOptions WithExtraHeader(std::map<std::string, std::string> headers) {
  return {.extra_headers = std::move(headers)};
}

std::shared_ptr<framework::ChatModel> AttachRequestOptions(std::shared_ptr<framework::ChatModel> model,
                                                           std::string_view field, std::string_view from,
                                                           const RequestOptions& opts) {
  std::vector<CallOptions> all = opts.Options();
  // No rewrite is added for an empty field or for the default name. With field "reasoning" and an
  // empty from, the modifier moves the text from reasoning_content to reasoning.
  if (!field.empty() && field != "reasoning_content") {
    all.push_back(WithPayloadModifier(reasoning_payload_modifier(
        from.empty() ? std::string("reasoning_content") : std::string(from), std::string(field))));
  }
  return AttachCallOptions(std::move(model), std::move(all));
}

std::shared_ptr<framework::ChatModel> AttachCallOptions(std::shared_ptr<framework::ChatModel> model,
                                                        std::vector<CallOptions> opts) {
  // With nothing to apply, the caller gets back the very same model.
  if (opts.empty()) return model;
  return std::make_shared<OptionedModel>(std::move(model), std::move(opts));
}

PayloadModifier reasoning_payload_modifier(std::string source, std::string target) {
  return [source = std::move(source), target = std::move(target)](const Context&,
                                                                  std::string body) -> Result<std::string> {
    // The parsed copy serves only to find the messages; the edits are made on the text. A body
    // that is not an object with a messages array is returned unchanged, not refused.
    auto v = json::parse(body);
    if (!v || !v->is_object()) return body;
    const auto messages = v->find("messages");
    if (messages == v->end() || !messages->is_array()) return body;
    std::string out = body;
    for (size_t i = 0; i < messages->size(); ++i) {
      const auto& m = (*messages)[i];
      // The default is a JSON value so that a role of another type compares unequal; a string
      // default would make value() throw on it.
      if (!m.is_object() || m.value("role", nlohmann::json()) != "assistant") continue;
      const auto text = m.find(source);
      if (text == m.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
      // For message 2 and target "reasoning" this writes messages.2.reasoning and then removes the
      // source field. Indexes from the parsed copy stay valid because the edits add and remove
      // members, never messages. The failure path returns body and not out, which also drops the
      // renames already made for earlier messages.
      auto set = rawjson::set_string(out, fmt::format("messages.{}.{}", i, target), text->get<std::string>());
      if (!set) return body;  // a failed edit sends the body as it came
      auto removed = rawjson::remove(*set, fmt::format("messages.{}.{}", i, source));
      // If only the removal fails, the edit is kept and the message carries the text under both
      // names.
      out = removed ? std::move(*removed) : std::move(*set);
    }
    return out;
  };
}

}  // namespace tessarune::llm
