// The records every file of the configuration tree decodes into, with their YAML keys (the keys are
// each file's whole vocabulary: decoding is strict), the value types with decoders of their own, the
// fixed tool-name lists and the name rules.
//
//   server/*.yaml        Server           tools/http.yaml        HTTPToolsCfg
//   llm/<provider>.yaml  Provider         tools/web_search.yaml  WebSearchCfg
//   agents/<id>.md       Agent (front)    tools/wikipedia.yaml   WikipediaCfg
//   mcps/<server>.yaml   MCPServerCfg     tools/filesystem.yaml  FilesystemCfg
//   tools/kb.yaml        KB               tools/config.yaml      ConfigToolsCfg
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "yaml/yaml.h"

namespace tessarune::decl {

using Nanos = std::chrono::nanoseconds;
using List = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;
// Any YAML value per key, handed on as JSON in request bodies.
using ValueMap = std::map<std::string, nlohmann::json>;

// --- Value types with decoders of their own --------------------------------------------------------

// When a conversation is compacted (`summarize_at`): a token count, a percentage of the context
// window, or off. A decoded threshold has exactly one of Percent, Tokens and Off set.
struct Threshold {
  int64_t Percent = 0;  // 1 to 100 when set
  int64_t Tokens = 0;   // at least 1 when set
  bool Off = false;
  bool Declared = false;  // the key was present

  void decode_yaml(const yaml::Node& n, yaml::Decoder& d);
};

// A duration written as text with a unit ("60s", "1h30m"); a bare number is refused.
struct Duration {
  Nanos v{0};
  Nanos value() const { return v; }
  void decode_yaml(const yaml::Node& n, yaml::Decoder& dec);
};

// A duration that never fails a load: written wrong, it keeps the value it held (its default) and
// leaves a decoder note naming its key, which the load turns into a notice (BadDurationNotice).
struct LenientDuration {
  Nanos v{0};
  bool Set = false;  // the file gave a usable value, rather than the default standing
  Nanos value() const { return v; }
  void decode_yaml(const yaml::Node& n, yaml::Decoder& dec);
};

// An MCP time limit: decoding never fails; the loader settles defaults and notices from the fields.
struct MCPDuration {
  Nanos Value{0};
  bool Declared = false;  // the key was present
  bool Bad = false;       // present but not a usable duration
  std::string Raw;        // as written; empty for a list or map

  void decode_yaml(const yaml::Node& n, yaml::Decoder& d);
};

// The notice text of a lenient duration that fell back: "<key> fell back to default: <error>".
std::string BadDurationNotice(const yaml::Note& note);

// --- server/*.yaml -----------------------------------------------------------------------------------

struct LogCfg {
  std::string File;  // empty: no log file
  bool Console = false;
  int64_t MaxSizeMB = 0;  // 0: no cap
  int64_t MaxAgeDays = 0;
  int64_t MaxBackups = 0;
  bool Compress = false;
};

struct Watch {
  std::optional<bool> Enabled;  // absent means on
  LenientDuration Debounce;
};

struct RetryCfg {
  int64_t MaxRetries = 0;
};

struct AgentCfg {
  int64_t MaxDepth = 0;  // sub-agents only while an agent's level is below this
};

struct Server {
  std::string ListenAddr;
  std::string StaticDir;
  std::string DataDir;
  std::string FrontendMode;  // "embed" or "dir"
  std::string LogLevel;
  bool LogRequests = false;
  LogCfg Log;
  LenientDuration StartTimeout;
  LenientDuration LeaseTTL;
  decl::Watch Watch;
  RetryCfg Retry;
  AgentCfg Agent;
};

// --- llm/<provider>.yaml -----------------------------------------------------------------------------

struct Model {
  std::string ID;
  std::string Kind;  // "embedding", or a chat model
  int64_t Dimensions = 0;
  int64_t ContextWindow = 0;
  Threshold SummarizeAt;  // retired here: decoded, never used
  Duration Timeout;
  std::string ReasoningField;
  std::string ReasoningFieldFrom;
  ValueMap Extra;
  std::map<std::string, ValueMap> Reasoning;  // level name -> request fields
  std::string ReasoningDefault;

  // The request fields of reasoning level `level`, exactly as written.
  std::optional<ValueMap> LevelFields(std::string_view level) const;
  bool IsEmbedding() const { return Kind == "embedding"; }
};

struct Provider {
  std::string ID;  // the file name less ".yaml"
  std::string Type;
  std::string APIKey;     // blank in the file; resolved at load
  std::string KeySource;  // "env:<var>", "file:<path>", "keyring:<user>" or "none"
  std::string BaseURL;
  TextMap Header;
  Duration Timeout;
  ValueMap Extra;
  List HintKeys;
  std::vector<std::optional<Model>> Models;  // a null entry stays, so positions match the file
};

// --- agents/<id>.md front matter -------------------------------------------------------------------

struct Agent {
  std::string ID;    // the file name less ".md"
  std::string File;  // "agents/<file>"
  std::string Description;
  std::string ModelRef;  // "<provider>/<model>"
  std::string Instruction;
  int64_t MaxIterations = 0;
  List SubAgents;
  List Tools;          // exact names or prefix patterns
  List DisabledTools;  // retired
  List Skills;
  List MCPServers;
  std::optional<float> Temperature;
  std::optional<int64_t> MaxTokens;
  std::string Reasoning;
  Threshold SummarizeAt;
};

// --- mcps/<server>.yaml ------------------------------------------------------------------------------

struct MCPServerCfg {
  std::string Name;       // the file name less ".yaml"
  std::string Transport;  // "stdio" (also when blank) or "http"
  std::string Command;
  List Args;
  TextMap Env;
  std::string URL;
  TextMap Headers;
  MCPDuration Timeout;
  MCPDuration CallTimeout;
  List Tools;
  List Allows;
  List Writes;
};

using MCPFiles = std::map<std::string, MCPServerCfg>;

// --- tools/*.yaml ------------------------------------------------------------------------------------

struct HTTPToolsCfg {
  List Methods;
  TextMap Headers;
  LenientDuration Timeout;
  List Allows;
  std::string Proxy;  // "", "env" or a proxy URL
};

struct WebSearchCfg {
  std::string Provider;
  int64_t MaxResults = 0;
  LenientDuration Timeout;
  std::string Region;
  List Allows;
  std::string Proxy;
};

struct WikipediaCfg {
  int64_t TopK = 0;
  std::string Language;
  LenientDuration Timeout;
  std::string BaseURL;
  List Allows;
};

struct FilesystemCfg {
  List Allows;
};

struct ConfigToolsCfg {
  List Allows;
  int64_t MaxReadBytes = 0;
};

struct KBSplitter {
  TextMap Headers;

  // A given headers map replaces the one already held instead of merging into it.
  void decode_yaml(const yaml::Node& n, yaml::Decoder& d);
};

struct KB {
  std::string CorpusDir;
  std::string CorpusLegacy;  // the old key `corpus`
  std::string Index;
  std::string Model;
  std::string QueryInstruction;
  int64_t BatchSize = 0;
  int64_t MaxBatchChars = 0;
  int64_t TopK = 0;
  List Allows;
  KBSplitter Splitter;
};

// One optional record per tool file; absent means the file is absent.
struct ToolsCfg {
  std::optional<HTTPToolsCfg> HTTP;
  std::optional<WebSearchCfg> WebSearch;
  std::optional<WikipediaCfg> Wikipedia;
  std::optional<FilesystemCfg> Filesystem;
  std::optional<ConfigToolsCfg> Config;
};

// The key tables of the records above, found by the YAML decoder.
void yaml_keys(yaml::Fields<LogCfg>& f);
void yaml_keys(yaml::Fields<Watch>& f);
void yaml_keys(yaml::Fields<RetryCfg>& f);
void yaml_keys(yaml::Fields<AgentCfg>& f);
void yaml_keys(yaml::Fields<Server>& f);
void yaml_keys(yaml::Fields<Model>& f);
void yaml_keys(yaml::Fields<Provider>& f);
void yaml_keys(yaml::Fields<Agent>& f);
void yaml_keys(yaml::Fields<MCPServerCfg>& f);
void yaml_keys(yaml::Fields<HTTPToolsCfg>& f);
void yaml_keys(yaml::Fields<WebSearchCfg>& f);
void yaml_keys(yaml::Fields<WikipediaCfg>& f);
void yaml_keys(yaml::Fields<FilesystemCfg>& f);
void yaml_keys(yaml::Fields<ConfigToolsCfg>& f);
void yaml_keys(yaml::Fields<KBSplitter>& f);
void yaml_keys(yaml::Fields<KB>& f);

// --- One agent as the builder receives it -----------------------------------------------------------

struct SubAgentSpec {
  std::string ID;
  std::string Description;
  std::string Instruction;
  int64_t MaxIter = 0;
  std::string ModelRef;
  List Tools;
  List Skills;
  List MCPServers;
  std::string Reasoning;
  std::optional<float> Temperature;
  std::optional<int64_t> MaxTokens;
  Threshold SummarizeAt;
  std::vector<SubAgentSpec> Sub;  // resolved down to the depth cap
};

// --- Tool names and name rules ------------------------------------------------------------------------

// The agent framework's own tools: "the built-in tools".
inline constexpr std::array<std::string_view, 10> BuiltinToolNames = {
    "ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute", "task", "write_todos", "skill"};
inline constexpr std::array<std::string_view, 6> ConfigToolNames = {
    "config_get", "config_validate", "config_template", "config_notices", "config_tier", "config_write"};
inline constexpr auto BuiltinAndConfigToolNames = [] {
  std::array<std::string_view, BuiltinToolNames.size() + ConfigToolNames.size()> all{};
  std::ranges::copy(ConfigToolNames, std::ranges::copy(BuiltinToolNames, all.begin()).out);
  return all;
}();

// The pattern texts, as messages quote them.
inline constexpr std::string_view ProviderNamePattern = "^[a-z0-9]+(_[a-z0-9]+)*$";
inline constexpr std::string_view MCPServerNamePattern = "^[a-z0-9]+(_[a-z0-9]+)*$";
inline constexpr std::string_view SkillNamePattern = "^[a-z0-9]+([_-][a-z0-9]+)*$";

bool ValidProviderName(std::string_view name);
bool ValidMCPServerName(std::string_view name);
bool ValidSkillName(std::string_view name);

// One entry of an agent's `tools`: an exact name, or a prefix written with one trailing "*".
struct ToolNamePattern {
  std::string name;
  bool prefix = false;
};
Result<ToolNamePattern> ParseToolNamePattern(std::string_view entry);

// The server of an MCP tool name "mcp__<server>__<tool>", when it is one.
std::optional<std::string> MCPServerOf(std::string_view tool);

}  // namespace tessarune::decl
