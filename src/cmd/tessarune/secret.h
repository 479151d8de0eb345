// The secret command: provider keys and MCP server tokens in the keyring, from a terminal and
// without a server, over the groups of spec/secret_groups.h.
//
//   tessarune secret [flags] set <llm|mcp> <name>      the value is read from the input
//   tessarune secret [flags] get <llm|mcp> <name>      the value in force, on the output
//   tessarune secret [flags] list                      every declared entity and its source
//   tessarune secret [flags] remove <llm|mcp> [name]   one entry, or the group's declared ones
//
// Flags come before the action. Nothing marks configuration files or tells a running server: it
// sees a changed entry when its configuration next reloads.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "base/error.h"
#include "spec/secrets.h"

namespace tessarune::cmd {

// The arguments after "secret"; in is the file descriptor the value of `set` is read from. The
// error writer is not written to.
Result<void> secretCmdWith(std::span<const std::string> args, int in, std::ostream& out, std::ostream& err,
                           std::shared_ptr<spec::SecretStore> store);

void printSecretUsage(std::ostream& out);

}  // namespace tessarune::cmd
