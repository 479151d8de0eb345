// The rules the workspace file routes share. Internal to the package and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::api {

// The path of abs inside the workspace ws, relative to it; refused when there is none or it is
// "." or climbs out ("workspace file \"/x\" is outside the workspace").
Result<std::string> workspaceRel(std::string_view ws, std::string_view abs);

// Types compared after trimming and lower-casing: gif, png, jpeg and webp pictures.
bool isPreviewImage(std::string_view mime);
// The XML, JSON, YAML, NDJSON and JavaScript types, and every "text/" type.
bool isTextualMime(std::string_view mime);

// "attachment; filename*=UTF-8''" and the base name of path, escaped as one URL path segment.
std::string attachmentDisposition(std::string_view path);

}  // namespace tessarune::api
