/*
 * Turns a turn-loop item into JSON and reads it back, so that the loop can keep it in a
 * checkpoint. The codec gives the framework both directions: encoding goes through to_json,
 * decoding fills a fresh item through read_json. Attachments and approval decisions are converted
 * by their own modules.
 */
#include "run/loop_item.h"

#include "base/json_record.h"

namespace tessarune::run {

json::Ordered to_json(const loopItem& item) {
  json::Ordered o = json::Ordered::object();
  json::put_nonempty(o, "query", item.Query);
  if (!item.Attachments.empty()) {
    json::Ordered list = json::Ordered::array();
    for (const message::Attachment& a : item.Attachments) list.push_back(message::to_json(a));
    o["attachments"] = std::move(list);
  }
  if (!item.Approvals.empty()) {
    json::Ordered map = json::Ordered::object();
    // The map iterates in id order, so answers added as "b" then "a" are written as "a", "b".
    for (const auto& [id, decision] : item.Approvals) map[id] = approval::to_json(decision);
    o["approvals"] = std::move(map);
  }
  return o;
}

Result<void> read_json(const json::Ordered& v, loopItem& item) {
  return json::read_fields(v, "loopItem", [&](json::OrderedFieldReader& r) {
    r.get("query", item.Query);
    // Elements are appended and an error can leave the item half filled, so the caller has to pass
    // an empty item and discard it on failure.
    r.array("attachments", [&](const json::Ordered& a, std::string_view where) -> Result<void> {
      message::Attachment att;
      if (auto ok = message::read_json(a, att); !ok) return fail(wrap(where, ok.error()));
      item.Attachments.push_back(std::move(att));
      return {};
    });
    r.with("approvals", [&](const json::Ordered& m) -> Result<void> {
      // An explicit null counts as no approvals; any other non-object is refused.
      if (m.is_null()) return {};
      if (!m.is_object()) return failf("want an object, got {}", m.type_name());
      for (const auto& [id, d] : m.items()) {
        approval::Decision decision;
        TRY(approval::read_json(d, decision));
        item.Approvals.insert_or_assign(id, std::move(decision));
      }
      return {};
    });
  });
}

framework::ItemCodec<loopItem> loopItemCodec() {
  return framework::ItemCodec<loopItem>{
      .encode = [](const loopItem& item) -> Result<json::Ordered> { return to_json(item); },
      .decode = [](const json::Ordered& j) -> Result<loopItem> {
        loopItem item;
        TRY(read_json(j, item));
        return item;
      }};
}

}  // namespace tessarune::run
