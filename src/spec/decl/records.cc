// The YAML keys of every record, in the order the records declare them.
#include "spec/decl/decl.h"

namespace tessarune::decl {

// Ties each YAML key to the member it fills, one overload per record, through pointers to members.
// The decoder picks the overload by record type, so a record held inside another, such as the log
// settings within the server's, is read through its own table. Value types such as thresholds and
// durations have no table here and bring their own decoder. Because decoding is strict, a member
// missing from its table cannot be set from a file, and dropping a key makes files that still use
// it fail. The splitter combines both ways: its own decoder prepares the held value and then runs
// its table.
void yaml_keys(yaml::Fields<LogCfg>& f) {
  f("file", &LogCfg::File)("console", &LogCfg::Console)("max_size_mb", &LogCfg::MaxSizeMB);
  f("max_age_days", &LogCfg::MaxAgeDays)("max_backups", &LogCfg::MaxBackups)("compress", &LogCfg::Compress);
}

void yaml_keys(yaml::Fields<Watch>& f) {
  f("enabled", &Watch::Enabled)("debounce", &Watch::Debounce);
}

void yaml_keys(yaml::Fields<RetryCfg>& f) {
  f("max_retries", &RetryCfg::MaxRetries);
}

void yaml_keys(yaml::Fields<AgentCfg>& f) {
  f("max_depth", &AgentCfg::MaxDepth);
}

void yaml_keys(yaml::Fields<Server>& f) {
  f("listen_addr", &Server::ListenAddr)("static_dir", &Server::StaticDir)("data_dir", &Server::DataDir);
  f("frontend_mode", &Server::FrontendMode)("log_level", &Server::LogLevel);
  f("log_requests", &Server::LogRequests)("log", &Server::Log)("start_timeout", &Server::StartTimeout);
  f("lease_ttl", &Server::LeaseTTL)("watch", &Server::Watch)("retry", &Server::Retry)("agent",
                                                                                      &Server::Agent);
}

void yaml_keys(yaml::Fields<Model>& f) {
  f("id", &Model::ID)("kind", &Model::Kind)("dimensions", &Model::Dimensions);
  // summarize_at stays in the table though nothing uses the value, because without it strict
  // decoding would refuse files that still carry the key.
  f("context_window", &Model::ContextWindow)("summarize_at", &Model::SummarizeAt)("timeout", &Model::Timeout);
  f("reasoning_field", &Model::ReasoningField)("reasoning_field_from", &Model::ReasoningFieldFrom);
  f("extra", &Model::Extra)("reasoning", &Model::Reasoning)("reasoning_default", &Model::ReasoningDefault);
}

// ID and KeySource have no key: the one comes from the file name and the other describes where the
// API key was found, so neither can be written in the file.
void yaml_keys(yaml::Fields<Provider>& f) {
  f("type", &Provider::Type)("api_key", &Provider::APIKey)("base_url", &Provider::BaseURL);
  f("header", &Provider::Header)("timeout", &Provider::Timeout)("extra", &Provider::Extra);
  f("hint_keys", &Provider::HintKeys)("models", &Provider::Models);
}

// ID, File and Instruction are left out, so front matter that names them is refused. Two keys
// differ from their members: "model" fills ModelRef and "mcps" fills MCPServers.
void yaml_keys(yaml::Fields<Agent>& f) {
  f("description", &Agent::Description)("model", &Agent::ModelRef)("max_iterations", &Agent::MaxIterations);
  f("subagents", &Agent::SubAgents)("tools", &Agent::Tools)("disabled_tools", &Agent::DisabledTools);
  f("skills", &Agent::Skills)("mcps", &Agent::MCPServers)("temperature", &Agent::Temperature);
  f("max_tokens", &Agent::MaxTokens)("reasoning", &Agent::Reasoning)("summarize_at", &Agent::SummarizeAt);
}

void yaml_keys(yaml::Fields<MCPServerCfg>& f) {
  f("transport", &MCPServerCfg::Transport)("command", &MCPServerCfg::Command)("args", &MCPServerCfg::Args);
  f("env", &MCPServerCfg::Env)("url", &MCPServerCfg::URL)("headers", &MCPServerCfg::Headers);
  f("timeout", &MCPServerCfg::Timeout)("call_timeout", &MCPServerCfg::CallTimeout);
  f("tools", &MCPServerCfg::Tools)("allows", &MCPServerCfg::Allows)("writes", &MCPServerCfg::Writes);
}

void yaml_keys(yaml::Fields<HTTPToolsCfg>& f) {
  f("methods", &HTTPToolsCfg::Methods)("headers", &HTTPToolsCfg::Headers)("timeout", &HTTPToolsCfg::Timeout);
  f("allows", &HTTPToolsCfg::Allows)("proxy", &HTTPToolsCfg::Proxy);
}

void yaml_keys(yaml::Fields<WebSearchCfg>& f) {
  f("provider", &WebSearchCfg::Provider)("max_results", &WebSearchCfg::MaxResults);
  f("timeout", &WebSearchCfg::Timeout)("region", &WebSearchCfg::Region)("allows", &WebSearchCfg::Allows);
  f("proxy", &WebSearchCfg::Proxy);
}

void yaml_keys(yaml::Fields<WikipediaCfg>& f) {
  f("top_k", &WikipediaCfg::TopK)("language", &WikipediaCfg::Language)("timeout", &WikipediaCfg::Timeout);
  f("base_url", &WikipediaCfg::BaseURL)("allows", &WikipediaCfg::Allows);
}

void yaml_keys(yaml::Fields<FilesystemCfg>& f) {
  f("allows", &FilesystemCfg::Allows);
}

void yaml_keys(yaml::Fields<ConfigToolsCfg>& f) {
  f("allows", &ConfigToolsCfg::Allows)("max_read_bytes", &ConfigToolsCfg::MaxReadBytes);
}

// Empties the held headers before the table decodes into the same record. With {A: 1} held and {B:
// 2} in the file the result is {B: 2}; without the clearing, A would remain beside it.
void KBSplitter::decode_yaml(const yaml::Node& n, yaml::Decoder& d) {
  if (n.kind == yaml::Kind::map) {
    for (const auto& [key, value] : n.members) {
      // A null value does not count as given, so a bare "headers:" leaves the held map uncleared,
      // while "headers: {}" empties it.
      if (key.text == "headers" && value.kind != yaml::Kind::null) Headers.clear();
    }
  }
  // Runs for nodes of other kinds too, so that the table decoder deals with a splitter that is not
  // a map.
  yaml::Fields<KBSplitter>::of().decode(d, n, *this);
}

void yaml_keys(yaml::Fields<KBSplitter>& f) {
  f("headers", &KBSplitter::Headers);
}

void yaml_keys(yaml::Fields<KB>& f) {
  // The old key has a field of its own, so a file with both keys keeps both values and later code
  // can tell which one was written.
  f("corpus_dir", &KB::CorpusDir)("corpus", &KB::CorpusLegacy)("index", &KB::Index)("model", &KB::Model);
  f("query_instruction", &KB::QueryInstruction)("batch_size", &KB::BatchSize);
  f("max_batch_chars", &KB::MaxBatchChars)("top_k", &KB::TopK)("allows", &KB::Allows);
  f("splitter", &KB::Splitter);
}

}  // namespace tessarune::decl
