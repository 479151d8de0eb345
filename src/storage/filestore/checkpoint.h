// The session's checkpoint store: the agent framework's resumable state, one enveloped file per key
// in the session's "checkpoints" folder, with the older flat folder still read.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "framework/checkpoint.h"

namespace tessarune::filestore {

extern const Error errEmptyCheckpoint;      // "empty checkpoint"
extern const Error errMalformedCheckpoint;  // "malformed checkpoint"

// The payload of an enveloped checkpoint ("CKPT", version 1, 8-byte big-endian length, payload).
Result<std::span<const std::byte>> decodeCheckPoint(std::span<const std::byte> bytes);
std::vector<std::byte> encodeCheckPoint(std::span<const std::byte> payload);

class fileCheckpointStore final : public framework::CheckpointStore {
 public:
  // root: the sessions root; id: the session folder; legacy_root: the older flat folder or "".
  fileCheckpointStore(std::string root, std::string id, std::string legacy_root, logging::Logger log);

  // Unreadable or malformed files are set aside (".corrupt") and count as absent; only an
  // invalid key is an error.
  Result<std::optional<std::vector<std::byte>>> get(const Context& ctx, const std::string& key) override;
  Result<void> set(const Context& ctx, const std::string& key, std::span<const std::byte> payload) override;
  // Removes the key's file and its file in the legacy folder; absent files are no error.
  Result<void> del(const Context& ctx, const std::string& key) override;

  std::string dir() const;

 private:
  Result<std::string> resolve(const std::string& key) const;
  std::string legacyPath(const std::string& key) const;
  std::optional<std::vector<std::byte>> readFile(const std::string& path);
  void quarantine(const std::string& path, const Error& cause);

  const std::string root_;
  const std::string id_;
  const std::string legacy_root_;
  const logging::Logger log_;
  std::mutex mu_;  // serialises every operation on the files
};

}  // namespace tessarune::filestore
