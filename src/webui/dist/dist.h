// The front end as the build compiled it in: web/dist, made by the web build (Vite) and embedded
// by cmake/embed_table.cmake. Start-up hands Files() to the API's SetEmbeddedFrontend.
#pragma once

#include <cstddef>
#include <memory>

#include "base/embedded.h"
#include "webui/webui.h"

namespace tessarune::webui::dist {

// The built files, index.html among them, by their paths below web/dist.
std::shared_ptr<const FileSystem> Files();

namespace detail {
extern const EmbeddedFile kEntries[];
extern const size_t kEntryCount;
}  // namespace detail

}  // namespace tessarune::webui::dist
