// The slash commands the front end offers: actions it performs itself, and prompts whose template
// a message starting with "/name" expands into.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::api {

struct commandSpec {
  std::string_view name;
  std::string_view description;
  std::string_view kind;  // "action" or "prompt"
  std::string_view action;
  std::string_view argumentHint;
  std::string_view templ;  // prompts only; never sent to clients
};

// In the order GET /v2/commands lists them.
std::span<const commandSpec> commandTable();

// A message that names a prompt command becomes its template filled with the arguments; one that
// names an action command is ErrCommandNotRunnable; any other text stays as it is.
Result<std::string> expandCommand(std::string_view text);

// The template with "{{name}}" and "{{args}}" filled; without arguments the "{{args}}" lines go.
std::string expandCommandTemplate(std::string_view templ, std::string_view args, std::string_view name);

}  // namespace tessarune::api
