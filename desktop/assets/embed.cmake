# cmake -DIN=<file> -DOUT=<source file> -DNAME=<symbol> -P embed.cmake
# Writes the bytes of IN as a C++ array (GCC 12 has no #embed) with its size.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN} by embed.cmake.
#include <cstddef>

namespace tessarune::desktop::assets::detail {
extern const unsigned char ${NAME}[] = {\n${bytes}};
extern const size_t ${NAME}_size = sizeof(${NAME});
}  // namespace tessarune::desktop::assets::detail
")
