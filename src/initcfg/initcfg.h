// The starter tree: a plan of which embedded starter files to copy into a configuration root,
// which model the agents use, which provider file to write and which existing files to keep; and
// the writing of that plan. The init command and the first start of the server on an empty,
// defaulted configuration root build a plan and apply it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spec/service.h"

namespace tessarune::initcfg {

struct Plan {
  std::string Dir;                   // the configuration root the plan writes into
  std::vector<spec::File> Files;     // agents, skills, the provider file, tools, mcps, server
  std::vector<std::string> Skipped;  // paths left alone because they already exist
  std::vector<std::string> Notes;    // remarks for the user, in the order they arose
  std::string Model;                 // the chosen "<provider>/<model>"
  std::string EnvHint;               // the variable of the new provider's key; empty without a provider file
  std::string SecretHint;            // its keyring entry, "llm:<provider>"

  // Writes the files: all but those of server/ as one guarded batch (validated as one tree, earlier
  // files restored when a later one fails), then the server files, which the service cannot write,
  // atomically. Unless the plan was forced, a planned file that appeared since the plan was made is
  // kept as it is and moves to Skipped.
  Result<void> Apply(spec::Service& svc);

 private:
  friend Result<Plan> BuildPlan(const spec::Service&, std::string_view, std::string_view, std::string_view,
                                bool, bool);
  // Plans the file, or skips it when it exists and the plan is not forced.
  void add(std::string rel, std::string content);
  // Plans every offered template of the section, rendered with values, in ascending order of path.
  Result<void> copySection(const std::map<std::string, std::string>& offered, std::string_view section,
                           const std::map<std::string, std::string>& values);

  bool force_ = false;
  std::set<std::string> existing_;  // every file of the tree when the plan was made
};

// Reads the tree and plans the starter files; writes nothing. model ("<provider>/<model>"),
// provider and baseURL may be empty: an already declared chat model is reused, else the
// provider's template (deepseek by default) supplies the model.
Result<Plan> BuildPlan(const spec::Service& svc, std::string_view model, std::string_view provider,
                       std::string_view baseURL, bool noTools, bool force);

}  // namespace tessarune::initcfg
