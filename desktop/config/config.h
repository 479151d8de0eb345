// desktop.yaml: the launcher's settings. Loading always yields a usable record; saving replaces the
// file atomically, so a reader (or a crash) never meets a half-written one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessarune::desktop::config {

// Where the server listens. Read and written back; the launcher always serves on the loopback.
struct ListenSettings {
  std::string Mode = "loopback";
  int64_t Port = 0;
  friend bool operator==(const ListenSettings&, const ListenSettings&) = default;
};

struct PathSettings {
  std::vector<std::string> ExtraPath;  // directories put in front of PATH for the server
  friend bool operator==(const PathSettings&, const PathSettings&) = default;
};

// The content of desktop.yaml, its keys in this order, every key always written.
struct Config {
  int64_t Version = 2;           // "version": the file's format version, compared with nothing
  std::string TessaruneVersion;  // "tessarune_version": the release tag last installed
  std::string TessaruneRoot;     // "tessarune_root": the server's base directory; empty: chosen
  std::string Lang;              // "lang": the interface language; empty: from the environment
  ListenSettings Listen;         // "listen": "mode" and "port"
  PathSettings Paths;            // "paths": "extra_path"
  friend bool operator==(const Config&, const Config&) = default;
};

// Version 2, listen mode "loopback", everything else empty.
Config Default();

// The settings in path over the defaults, with the listen mode forced to "loopback"; keys the
// record does not have are ignored. The record is usable also when an error is returned:
// - a missing file gives the defaults and no error;
// - another read failure gives the defaults and "config: read <path>: <cause>";
// - bad YAML or a value of the wrong type gives the defaults and "config: parse <path>: <cause>".
struct Loaded {
  Config config;
  std::optional<Error> error;
};
Loaded Load(const std::string& path);

// Writes cfg to path through <path>.tmp (mode 0600, flushed before the rename), creating the
// directory with mode 0700. Errors: "config: marshal: ", "config: create <dir>: ",
// "config: write <path>.tmp: " and "config: rename into <path>: ", each with the cause.
Result<void> Save(const std::string& path, const Config& cfg);

}  // namespace tessarune::desktop::config
