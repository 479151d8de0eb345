# Helpers that keep each package's CMakeLists.txt to a few lines.

# Adds every folder below ROOT that holds a CMakeLists.txt, shallowest first.
function(tessarune_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    if(NOT dir MATCHES "/node_modules/")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# The target name of the current folder: its path below ROOT with "/" turned into "_".
function(tessarune_folder_name root out)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/${root}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# tessarune_package(DEPS <targets...> [SOURCES <files...>])
# One static library per package folder, named after the folder (src/obs/hook -> obs_hook).
# The launcher's packages keep their "desktop/" part (desktop/lock -> desktop_lock) and are included
# as "desktop/lock/lock.h", so that their names never meet the server's.
# Without SOURCES, every .cc file of the folder is compiled.
function(tessarune_package)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^desktop/")
    tessarune_folder_name(. name)
    set(include_root "${CMAKE_SOURCE_DIR}")
  else()
    tessarune_folder_name(src name)
    set(include_root "${CMAKE_SOURCE_DIR}/src")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${include_root}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set(TESSARUNE_TARGET ${name} PARENT_SCOPE)
endfunction()

# tessarune_test(DEPS <targets...> [SOURCES <files...>] [LABELS <labels...>])
# One test program per test folder (tests/obs/hook -> test_obs_hook); each GoogleTest case
# becomes its own CTest test.
function(tessarune_test)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  tessarune_folder_name(tests name)
  set(name "test_${name}")
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(TESSARUNE_SANITIZE OR TESSARUNE_TSAN)
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests/sanitizer_stacks.cc")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TESSARUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSARUNE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  set(TESSARUNE_TARGET ${name} PARENT_SCOPE)
endfunction()

# tessarune_bench(DEPS <targets...>): one Google Benchmark program per bench folder.
function(tessarune_bench)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  tessarune_folder_name(bench name)
  set(name "bench_${name}")
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TESSARUNE_BENCHES ${name})
  set(TESSARUNE_TARGET ${name} PARENT_SCOPE)
endfunction()
