/*
 * Turns the launcher's settings record into YAML and back. Load decodes the file over a record of
 * defaults and falls back to plain defaults when it has an error to report. Save renders the whole
 * text in memory first, so a record that cannot be rendered fails before the disk is touched; then
 * it makes the directory and replaces the file. Reading goes by the key tables and writing by the
 * emitter calls, so a new key has to be added to both.
 */
#include "desktop/config/config.h"

#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "persist/persist.h"
#include "yaml/yaml.h"

namespace tessarune::desktop::config {

// Other versions of the launcher may add keys: they are passed over, not refused.
void yaml_keys(yaml::Fields<ListenSettings>& f) {
  f("mode", &ListenSettings::Mode)("port", &ListenSettings::Port).skip_unknown();
}
void yaml_keys(yaml::Fields<PathSettings>& f) {
  f("extra_path", &PathSettings::ExtraPath).skip_unknown();
}
void yaml_keys(yaml::Fields<Config>& f) {
  f("version", &Config::Version)("tessarune_version", &Config::TessaruneVersion)(
      "tessarune_root", &Config::TessaruneRoot)("lang", &Config::Lang)("listen", &Config::Listen)(
      "paths", &Config::Paths)
      .skip_unknown();
}

namespace {

constexpr std::string_view kLoopback = "loopback";

// Texts are always double-quoted, so that a value such as "2" or "true" reads back as a text
// in any YAML reader.
Result<void> put_text(YAML::Emitter& out, std::string_view key, const std::string& value) {
  // The key goes into the message, so that the error Save returns tells which setting could not be
  // written.
  if (!text::valid_utf8(value)) return failf("the value of {} is not valid UTF-8", key);
  out << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << value;
  return ok();
}

Result<std::string> marshal(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << cfg.Version;
  TRY(put_text(out, "tessarune_version", cfg.TessaruneVersion));
  TRY(put_text(out, "tessarune_root", cfg.TessaruneRoot));
  TRY(put_text(out, "lang", cfg.Lang));
  out << YAML::Key << "listen" << YAML::Value << YAML::BeginMap;
  TRY(put_text(out, "mode", cfg.Listen.Mode));
  out << YAML::Key << "port" << YAML::Value << cfg.Listen.Port << YAML::EndMap;
  out << YAML::Key << "paths" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "extra_path" << YAML::Value;
  // Directories are listed in block style, one to a line; an empty list has no lines to show and
  // is written in flow style, as [].
  if (cfg.Paths.ExtraPath.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const std::string& dir : cfg.Paths.ExtraPath) {
    if (!text::valid_utf8(dir)) return failf("the value of extra_path is not valid UTF-8");
    out << YAML::DoubleQuoted << dir;
  }
  out << YAML::EndSeq << YAML::EndMap << YAML::EndMap;
  // The emitter does not throw on a misuse such as an unmatched EndMap: it goes bad and keeps the
  // reason, so one check at the end covers all the writes above.
  if (!out.good()) return fail(Error(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

}  // namespace

Config Default() {
  return Config{};
}

Loaded Load(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) {
    if (fs::is_not_exist(content.error())) return {Default(), std::nullopt};
    return {Default(), wrapf(content.error(), "config: read {}", path)};
  }
  Config cfg = Default();
  // An empty file counts as one that sets no keys, not as a parse failure.
  if (auto r = yaml::decode_strict(*content, cfg); !r && !is(r.error(), yaml::ErrEmpty)) {
    return {Default(), wrapf(r.error(), "config: parse {}", path)};
  }
  // The file's mode is read but takes no effect: "lan" becomes "loopback" here, and saving this
  // record writes "loopback" back.
  cfg.Listen.Mode = kLoopback;
  return {cfg, std::nullopt};
}

Result<void> Save(const std::string& path, const Config& cfg) {
  auto text = marshal(cfg);
  if (!text) return fail(wrap("config: marshal", text.error()));
  const std::string dir = path::dir(path);
  if (auto r = fs::make_dirs(dir, 0700); !r) return fail(wrapf(r.error(), "config: create {}", dir));
  // The check runs once the temporary file is complete: a failure after it is the rename's.
  bool written = false;
  auto r = persist::AtomicWrite(
      path, *text, ".tmp",
      [&] {
        written = true;
        return ok();
      },
      0600);
  if (!r && written) return fail(wrapf(r.error(), "config: rename into {}", path));
  if (!r) return fail(wrapf(r.error(), "config: write {}.tmp", path));
  return ok();
}

}  // namespace tessarune::desktop::config
