// Checkpoints: what a run that stopped on interrupts is resumed from, kept by a CheckpointStore.
//
// The payload is JSON of our own, versioned:
//   {"format":"tessarune-checkpoint","version":1,"items":{"interrupted":[...],"unhandled":[...]},"run":{...}}
// "items" are the turn loop's items (in its item codec's form), "run" the interrupted run's state.
// A payload of another format or version, an empty or damaged one, or one naming a typed value
// nobody registered, fails to decode; it never crashes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tessarune::framework {

// Opaque payloads by key; the session store implements it (with an envelope of its own).
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // nullopt: no checkpoint under the key.
  virtual Result<std::optional<std::vector<std::byte>>> get(const Context& ctx, const std::string& key) = 0;
  virtual Result<void> set(const Context& ctx, const std::string& key,
                           std::span<const std::byte> payload) = 0;
  virtual Result<void> del(const Context& ctx, const std::string& key) = 0;
};

// Every decode failure `is` this.
extern const Error ErrBadCheckpoint;  // "bad checkpoint"

struct Checkpoint {
  json::Ordered interrupted = json::Ordered::array();  // the items of the interrupted turn
  json::Ordered unhandled = json::Ordered::array();    // the items still queued then
  json::Ordered run;                                   // the run state (Runner::resume)
};

std::vector<std::byte> encode_checkpoint(const Checkpoint& c);
Result<Checkpoint> decode_checkpoint(std::span<const std::byte> payload);

// The checkpoint under key, nullopt when there is none; a store failure or a payload that does not
// decode is the error.
Result<std::optional<Checkpoint>> load_checkpoint(const Context& ctx, CheckpointStore& store,
                                                  const std::string& key);

}  // namespace tessarune::framework
