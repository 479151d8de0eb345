// The launcher's own data files, compiled into the program.
#pragma once

#include <span>

namespace tessarune::desktop::assets {

// The tray icon, a PNG image.
std::span<const unsigned char> Icon();

}  // namespace tessarune::desktop::assets
