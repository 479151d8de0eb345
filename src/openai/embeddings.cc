/*
 * Asks the endpoint for vectors and puts them back in order. embed_strings posts the texts, reads
 * the whole body and looks for an error object; only then does vectors_of place each item, with
 * vector_of converting its numbers. The first bad item fails the whole call, so no partial list is
 * returned.
 */
#include "openai/embeddings.h"

#include "base/json.h"

namespace tessarune::openai {
namespace {

Result<std::vector<double>> vector_of(const nlohmann::json& item) {
  const auto it = item.find("embedding");
  if (it == item.end() || !it->is_array()) return failf("openai: embeddings: an item has no embedding list");
  std::vector<double> v;
  v.reserve(it->size());
  for (const auto& x : *it) {
    if (!x.is_number()) return failf("openai: embeddings: an embedding holds a value that is not a number");
    v.push_back(x.get<double>());
  }
  return v;
}

// Items name their place by "index"; items without one follow the answer's order. The vectors go back
// as the endpoint gave them, however many: callers judge the count with their own messages.
Result<std::vector<std::vector<double>>> vectors_of(const nlohmann::json& answer) {
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array())
    return failf("openai: embeddings: the answer has no data list");
  const size_t want = data->size();
  std::vector<std::vector<double>> out(want);
  std::vector<bool> seen(want, false);
  for (size_t pos = 0; pos < data->size(); ++pos) {
    const auto& item = (*data)[pos];
    if (!item.is_object()) return failf("openai: embeddings: an item is not an object");
    size_t index = pos;
    // An index that is not an integer, such as "1" in quotes, counts as missing and the position
    // is used.
    if (const auto it = item.find("index"); it != item.end() && it->is_number_integer()) {
      const auto i = it->get<int64_t>();
      if (i < 0 || static_cast<size_t>(i) >= want)
        return failf("openai: embeddings: index {} is out of range", i);
      index = static_cast<size_t>(i);
    }
    // There are as many slots as items, so with each index in range and used once, every slot is
    // filled when the loop ends. Items with index 1 and 0 land in out[1] and out[0]; two with
    // index 0 fail here.
    if (seen[index]) return failf("openai: embeddings: index {} appears twice", index);
    seen[index] = true;
    out[index] = TRY(vector_of(item));
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<double>>> EmbeddingClient::embed_strings(const Context& ctx,
                                                                        std::span<const std::string> texts,
                                                                        const framework::EmbedOptions& opts) {
  // No texts, no request: the result is an empty list.
  if (texts.empty()) return std::vector<std::vector<double>>{};
  nlohmann::json body = {{"input", texts}, {"model", opts.model.value_or(cfg_.model)}};
  body["encoding_format"] = "float";
  httpclient::Response resp = TRY(detail::post(cfg_, ctx, "/embeddings", json::encode(body), {}, false));
  const std::string text = TRY(httpclient::read_all(*resp.body));
  auto answer = json::parse(text);
  if (!answer) return fail(wrap("openai: embeddings: read the answer", answer.error()));
  // post() has already failed on a status of 400 or above; this catches an error object sent with
  // a lower one.
  if (auto err = stream_error(resp.status, *answer)) return fail(*err);
  return vectors_of(*answer);
}

}  // namespace tessarune::openai
