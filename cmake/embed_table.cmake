# cmake -DROOT=<dir> -DOUT=<source file> -DNAMESPACE=<ns> -DHEADER=<include> -DWHAT=<dir named in messages> -P embed_table.cmake
# Writes an embedded file table: one byte array per file under ROOT, and the entries sorted by path
# (base/embedded.h). HEADER declares kEntries and kEntryCount in NAMESPACE.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${WHAT}/${rel}: a file name with a quote or a backslash cannot be embedded")
  endif()
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line of the array per line of the file.
  string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
  # The trailing 0 keeps an empty file's array non-empty; the size leaves it out.
  string(APPEND arrays "const unsigned char data${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${rel}\", data${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from ${WHAT}/ by embed_table.cmake; edit the files there, not this one.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

${arrays}
}  // namespace

const EmbeddedFile kEntries[] = {
${entries}    {nullptr, nullptr, 0},
};
const size_t kEntryCount = ${i};

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUT}" "${text}")
