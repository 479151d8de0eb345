// The front end compiled into the program: the files of web/dist, by their paths below it.
#pragma once

#include <memory>

#include "webui/webui.h"

namespace tessarune::cmd {

// None while the program was built without the web front end.
std::shared_ptr<const webui::FileSystem> embeddedFrontend();

}  // namespace tessarune::cmd
