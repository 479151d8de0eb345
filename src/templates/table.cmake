# Generates starter_table.cc from the files under files/. GCC 12 has no #embed, so each file becomes
# a byte array; the table is regenerated whenever a file changes, and a file added or removed
# re-runs the configuration (CONFIGURE_DEPENDS).
set(starter_root "${CMAKE_SOURCE_DIR}/files")
file(GLOB_RECURSE starter_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${starter_root}/*")
set(starter_table "${CMAKE_CURRENT_BINARY_DIR}/starter_table.cc")
add_custom_command(
  OUTPUT "${starter_table}"
  COMMAND "${CMAKE_COMMAND}" "-DROOT=${starter_root}" "-DOUT=${starter_table}"
          "-DNAMESPACE=tessarune::templates::detail" "-DHEADER=templates/table.h" "-DWHAT=files"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_table.cmake"
  DEPENDS ${starter_files} "${CMAKE_SOURCE_DIR}/cmake/embed_table.cmake"
  COMMENT "Embedding the starter tree"
  VERBATIM)
file(GLOB TEMPLATES_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cc")
list(APPEND TEMPLATES_SOURCES "${starter_table}")
