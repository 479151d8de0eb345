// The network tool providers: "http" (request_get, request_post, request_put, request_delete),
// "web_search" (duckduckgo_search) and "wikipedia" (wikipedia_search), each switched on by its
// tool file. Every tool they make is capped at kNetworkResultBytes and sends through a client of
// newNetworkClient (network.h); the Wikipedia tool too, with no proxy, so its base_url (a file the
// agent can write) reaches public addresses only.
#pragma once

#include <cstdint>
#include <vector>

#include "build/network.h"
#include "build/registry.h"
#include "framework/decorator.h"
#include "spec/config.h"

namespace tessarune::build {

inline constexpr int64_t kNetworkResultBytes = 20000;
inline constexpr std::string_view kWikipediaUserAgent = "tessarune (https://github.com/tessarune/tessarune)";

// An invokable tool whose text result is cut to maxBytes: a longer text keeps its first maxBytes
// bytes, less a character the cut would split, followed by "\n\n[truncated: %d more bytes]" with
// the count of bytes cut. Errors and short texts pass unchanged; maxBytes of 0 or less cuts
// nothing. Its description is the wrapped tool's.
class cappedTool final : public framework::InvokableDecorator {
 public:
  cappedTool(ToolPtr inner, int64_t maxBytes) : InvokableDecorator(std::move(inner)), maxBytes_(maxBytes) {}

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions& opts) const override;

  int64_t maxBytes_;
};

class httpRequestToolProvider final : public toolProvider {
 public:
  std::string ID() const override { return "http"; }
  bool Optional() const override { return true; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;
};

class webSearchToolProvider final : public toolProvider {
 public:
  std::string ID() const override { return "web_search"; }
  bool Optional() const override { return true; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;
};

class wikipediaToolProvider final : public toolProvider {
 public:
  std::string ID() const override { return "wikipedia"; }
  bool Optional() const override { return true; }
  Result<std::vector<ToolPtr>> Provide(const Context& ctx, const toolEnv& env) const override;
};

// What the providers return, with the seams a test gives (the providers give none). No tool file:
// no tools and no error.
//
// tools/http.yaml: methods (trimmed, lower case; get, post, put, delete, else "unknown http method
// %q (supported: get, post, put, delete)"; empty: get), made in that fixed order, with its headers.
Result<std::vector<ToolPtr>> httpRequestTools(const spec::Config* cfg, const networkSeams& seams = {});
// tools/web_search.yaml: provider "" or "duckduckgo" in any case and blanks, else "unknown web
// search provider %q (supported: duckduckgo)"; max_results 10, region "wt-wt" and timeout 60 s by
// default; a failure to make the tool is "build the duckduckgo search tool: %w".
Result<std::vector<ToolPtr>> webSearchTools(const spec::Config* cfg, const networkSeams& seams = {});
// tools/wikipedia.yaml: top_k 3, language "zh", timeout 15 s by default, base_url trimmed; a
// failure to make the tool is "build the wikipedia tool: %w".
Result<std::vector<ToolPtr>> wikipediaTools(const spec::Config* cfg, const networkSeams& seams = {});

}  // namespace tessarune::build
