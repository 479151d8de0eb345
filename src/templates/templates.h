// The starter configuration tree compiled into the program (the files under files/), read by path
// and listed by folder, and the rendering of its placeholders.
//
// Paths are relative to the tree's root and joined with "/" ("agents/main.md"). A file whose name
// begins with "_" is a scaffold, not a template: the listings leave it out, while File still
// reads it. The tree cannot change while the program runs, so a failed read only ever means a
// path that is not in it.
//
// A placeholder is "{{key}}" or "{{key|inline default}}": a key of lower-case letters a to z and
// underscores, and a default without "}". Other text, "{{Model}}" included, is copied unchanged.
// The keys that can be filled are "model" and "base_url".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::templates {

// Path to text.
using Files = std::map<std::string, std::string>;
// Placeholder key to value.
using Values = std::map<std::string, std::string>;

// The file's content; "templates: read <path>: <cause>" when it is not a file of the tree.
Result<std::string> File(std::string_view path);
// Whether File would succeed.
bool Has(std::string_view path);
// Every file directly in folder whose name does not begin with "_", keyed "<folder>/<name>".
Result<Files> Dir(std::string_view folder);
// For every sub-folder of folder, every file in it whose name does not begin with "_", keyed
// "<folder>/<sub-folder>/<name>"; files directly in folder are ignored.
Result<Files> Nested(std::string_view folder);

// The inline default of the first placeholder with this key that has a non-empty one; else empty.
std::string Default(std::string_view text, std::string_view key);
// Fills every placeholder: values[key] when non-empty, else the inline default, else
// defaults[key]. Fails with "templates: the template needs a value for <key>" naming the first
// placeholder, in text order, that stays empty or whose key cannot be filled.
Result<std::string> Render(std::string_view text, const Values& values = {}, const Values& defaults = {});

}  // namespace tessarune::templates
