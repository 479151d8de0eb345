// The file tools of a deep agent over its file backend: ls, read_file, write_file, edit_file, glob
// and grep. A backend error is the tool's error; notices the backend adds (an extra entry, or text on
// the last match, beginning with "… ") are shown as they come.
#pragma once

#include <memory>
#include <vector>

#include "framework/fs_backend.h"
#include "framework/tool.h"

namespace tessarune::framework {

// In the order above.
std::vector<std::shared_ptr<const Tool>> new_file_tools(std::shared_ptr<const FsBackend> backend);

}  // namespace tessarune::framework
