// The kb command: the project's knowledge base from a terminal, without a server.
//
//   tessarune kb index  [--config-root <path>] [--json] [files...]   build or refresh the index
//   tessarune kb search [--config-root <path>] [--json] <query>      the best documents
//   tessarune kb status [--config-root <path>] [--json]              what the index holds
//
// It assembles its own store, indexer and retriever from the `kb` settings of the configuration
// tree (tools/kb.yaml) and never an agent builder. The store's run lock lets one indexing run at
// a time in, across processes: a running server's kb_index or another `kb index` makes `index`
// fail at once. Relative paths (corpus_dir, the files to index) are relative to the working
// directory.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kb/retriever.h"

namespace tessarune::cmd {

// The arguments after "kb". ctx ends the embedding calls and the indexing run (SIGINT, SIGTERM);
// results go to out, configuration notices to log.
Result<void> kbCmd(const Context& ctx, std::span<const std::string> args, std::ostream& out,
                   const logging::Logger& log);

// --config-root or --config-dir with a value ("--config-root <path>" or "--config-root=<path>";
// the last one wins) taken out of args; every other argument stays, in order.
struct ConfigRootSplit {
  std::vector<std::string> args;
  std::string configRoot;  // empty when none was given
};
Result<ConfigRootSplit> splitConfigRootFlag(std::span<const std::string> args);

// A hit's sections as the text form shows them: "Install (L12) · Usage (L30)  [+2 more]".
std::string sectionsLine(const kb::Hit& hit);

}  // namespace tessarune::cmd
