# Helpers shared by every library and program of the tree: warning flags,
# the sanitizer build and the unit-test executable that sits beside a library.

set(QUENZO_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2)
# GCC 12 reports -Wrestrict on std::string's own copies once they are
# inlined at -O2 and above (GCC bug 105329: a literal assigned to a string or
# joined to one with +); its overlap never exists. Optimised builds with that
# compiler leave the warning out; every other build keeps it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUENZO_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(QUENZO_WERROR)
  list(APPEND QUENZO_WARNINGS -Werror)
endif()

if(QUENZO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build: every library is compiled for libFuzzer's coverage and
# with the sanitizers; only the fuzz targets link libFuzzer itself
# (tests/fuzz). Clang only.
if(QUENZO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENZO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Per-byte loops without decisions are left out of the coverage (see the
  # list). The list's digest goes on every command line, so that a changed
  # list compiles everything anew: the compiler cache does not read it.
  set(coverage_ignore ${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${coverage_ignore})
  file(MD5 ${coverage_ignore} coverage_ignore_md5)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-coverage-ignorelist=${coverage_ignore})
  add_compile_definitions(QUENZO_COVERAGE_IGNORE=${coverage_ignore_md5})
  add_link_options(-fsanitize=address,undefined)
endif()

# quenzo_target_defaults(<target>): project warnings on a target of our own.
function(quenzo_target_defaults target)
  target_compile_options(${target} PRIVATE ${QUENZO_WARNINGS})
endfunction()

# quenzo_library(<name> [STATIC] [PUBLIC <libs...>] [PRIVATE <libs...>])
# A library of the current folder: every *.cpp beside the CMakeLists.txt but
# the *_test.cpp files, built shared (or static), with the project warnings,
# the folder's include/ as its public headers and the given links.
function(quenzo_library name)
  cmake_parse_arguments(ARG "STATIC" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(ARG_STATIC)
    add_library(${name} STATIC ${sources})
  else()
    add_library(${name} SHARED ${sources})
  endif()
  quenzo_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# quenzo_unit_tests(<name> LIBS <libs...> [SOURCES <files...>] [LIBRARY_PATH <folder>] [LABEL <label>])
# Builds the *_test.cpp files of the current folder (or the given sources)
# into one GoogleTest executable and registers each test case with CTest,
# so every case runs in a process of its own. Every test executable links
# the test-support library (tests/support, headers "support/<name>.h").
# The sanitizer options come from the environment of scripts/test.sh; here
# the zone is fixed, and LIBRARY_PATH puts a folder in front of
# LD_LIBRARY_PATH (which the loader reads once, when the process starts).
# LABEL marks the cases (`slow`: they keep real time-outs of a minute or
# more; `ctest -LE slow` leaves them out while developing).
function(quenzo_unit_tests name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LIBRARY_PATH;LABEL" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quenzo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quenzo_test_support GTest::gmock GTest::gtest_main)
  # One value per property: the discovery does not keep a list's parts
  # together.
  set(properties ENVIRONMENT TZ=UTC)
  if(ARG_LIBRARY_PATH)
    list(APPEND properties ENVIRONMENT_MODIFICATION LD_LIBRARY_PATH=path_list_prepend:${ARG_LIBRARY_PATH})
  endif()
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties})
endfunction()

# The wrapper that runs a test in a private network namespace (loopback only,
# 224.0.0.0/4 routed to it) and exits with 77 when none can be made.
set(QUENZO_NETNS_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/../tests/netns/run-in-netns.sh)
set(QUENZO_NETNS_SKIP_CODE 77)

# quenzo_netns_tests(<name> LIBS <libs...> SOURCES <files...> [LABELS <labels...>])
# Like quenzo_unit_tests, for tests that send multicast or start nodes: each
# test case runs through the wrapper in a namespace of its own (so fixed
# ports are free in every case) and is reported as skipped when no namespace
# can be made. Tests include "support/netns_guard.h" and begin with
# QUENZO_REQUIRE_PRIVATE_NETNS() so they never run on the host's interfaces.
# Every case is labelled netns, and with the LABELS given.
function(quenzo_netns_tests name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quenzo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quenzo_test_support GTest::gmock GTest::gtest_main)
  # gtest_discover_tests puts the emulator in front of every test command.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QUENZO_NETNS_WRAPPER})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TZ=UTC"
               SKIP_RETURN_CODE ${QUENZO_NETNS_SKIP_CODE}
               LABELS netns)
  # Further labels are set on the discovered tests once they are known (a
  # list passed among the discovery's properties loses all but its first
  # element).
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"netns;${ARG_LABELS}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# quenzo_netns_test(<name> COMMAND <program> [args...])
# One plain (non-GoogleTest) test command run through the same wrapper.
function(quenzo_netns_test name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${QUENZO_NETNS_WRAPPER} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${QUENZO_NETNS_SKIP_CODE} LABELS netns
                       ENVIRONMENT "TZ=UTC")
endfunction()

# quenzo_node_tests(<name> LIBS <libs...> SOURCES <files...> [LABELS <labels...>])
# Like quenzo_netns_tests, for tests that start a real node: they link the
# node harness (tests/node/node_harness.h), and warden and the test
# programs are built before them. The harness finds every program of the
# build in its programs folder and puts that folder on the node's PATH.
function(quenzo_node_tests name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;LABELS" ${ARGN})
  quenzo_netns_tests(${name} LIBS ${ARG_LIBS} quenzo_node_harness SOURCES ${ARG_SOURCES} LABELS ${ARG_LABELS})
  if(TARGET ${name})
    add_dependencies(${name} warden test_component bus_client)
  endif()
endfunction()

# quenzo_store_node_tests(<name> LIBS <libs...> SOURCES <files...>)
# Like quenzo_node_tests, for tests on a store node (tests/node/store_node.h):
# they link the store node fixture, and the persistence component, its
# agent, both database driver plug-ins and larder.zip are built before them.
function(quenzo_store_node_tests name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  quenzo_node_tests(${name} LIBS ${ARG_LIBS} quenzo_store_node SOURCES ${ARG_SOURCES})
  if(TARGET ${name})
    add_dependencies(${name} larder scullery apr_dbd_stowage apr_dbd_stowlocal larder_zip)
  endif()
endfunction()

# quenzo_one_entry_library(<target> OUTPUT <name> ENTRY <symbol> SOURCES <files...> LIBS <libs...>)
# A shared library that another program loads by its file name
# (lib<name>.so, no version suffix) and that exports exactly one symbol,
# the entry point looked up by name: our code is built with hidden
# visibility, and a version script keeps what the standard library's
# templates would export besides out of the dynamic symbol table.
function(quenzo_one_entry_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;ENTRY" "SOURCES;LIBS" ${ARGN})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map)
  file(WRITE ${map} "{\n  global:\n    ${ARG_ENTRY};\n  local: *;\n};\n")
  add_library(${target} SHARED ${ARG_SOURCES})
  quenzo_target_defaults(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT} CXX_VISIBILITY_PRESET hidden
                                             C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()
