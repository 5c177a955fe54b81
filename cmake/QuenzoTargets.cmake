# Helpers shared by every library and program of the tree: warning flags,
# the sanitizer build and the unit-test executable that sits beside a library.

set(QUENZO_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2)
if(QUENZO_WERROR)
  list(APPEND QUENZO_WARNINGS -Werror)
endif()

if(QUENZO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# quenzo_target_defaults(<target>): project warnings on a target of our own.
function(quenzo_target_defaults target)
  target_compile_options(${target} PRIVATE ${QUENZO_WARNINGS})
endfunction()

# quenzo_unit_tests(<name> LIBS <libs...> [SOURCES <files...>])
# Builds the *_test.cpp files of the current folder (or the given sources)
# into one GoogleTest executable and registers each test case with CTest,
# so every case runs in a process of its own.
function(quenzo_unit_tests name)
  if(NOT QUENZO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quenzo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TZ=UTC;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
