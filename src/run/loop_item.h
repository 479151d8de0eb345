// The item a turn pushes into its session's turn loop, and how the loop writes it into checkpoints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "approval/approval.h"
#include "base/error.h"
#include "base/json.h"
#include "framework/turn_loop.h"
#include "message/message.h"

namespace tessarune::run {

// A query turn pushes its query and attachments; a resume turn pushes approvals only.
struct loopItem {
  std::string Query;
  std::vector<message::Attachment> Attachments;
  std::map<std::string, approval::Decision> Approvals;  // interrupt id -> the user's answer
  friend bool operator==(const loopItem&, const loopItem&) = default;
};

// {"query", "attachments", "approvals": {interrupt id: {"approved", "reason"}}}, each left out when
// empty. Reading refuses a value that is not an object and members of the wrong kind.
json::Ordered to_json(const loopItem& item);
Result<void> read_json(const json::Ordered& v, loopItem& item);

// The turn loop's codec for these items.
framework::ItemCodec<loopItem> loopItemCodec();

}  // namespace tessarune::run
