# Warnings for the project's own targets: link `project_options` into each of them.
# Warnings become errors only when asked (the test script and CI ask): a user's compiler
# may know warnings ours do not, and should not stop the build for them.
option(ROMTOOL_WERROR "Treat compiler warnings as errors" OFF)
add_library(project_options INTERFACE)
if(MSVC)
  target_compile_options(project_options INTERFACE /W4 $<$<BOOL:${ROMTOOL_WERROR}>:/WX>)
else()
  target_compile_options(project_options INTERFACE -Wall -Wextra
                                                   $<$<BOOL:${ROMTOOL_WERROR}>:-Werror>)
endif()

if(ROMTOOL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ROMTOOL_FUZZ needs clang (libFuzzer): configure with CXX=clang++ CC=clang")
  endif()
  # Every object is instrumented for the fuzzer's coverage; only the fuzz targets link the
  # fuzzer's main (fuzz/CMakeLists.txt). The sanitizers come with it.
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(ROMTOOL_SANITIZE ON)
endif()

if(ROMTOOL_SANITIZE)
  # Applied to everything, third-party code included, so that containers crossing the
  # boundary agree on their layout.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    # No GoogleTest package exists for the target: build Debian's sources with the cross
    # compiler. Their targets come with the same GTest:: names as the package's.
    set(ROMTOOL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${ROMTOOL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# project_add_gtest(NAME SOURCES... [LIBS ...] [PROPERTIES ...] [FILTER expr]): a GoogleTest
# executable whose tests (those FILTER selects) are registered with CTest one by one, or as one
# CTest test when cross-compiled.
function(project_add_gtest name)
  cmake_parse_arguments(ARG "" "FILTER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE project_options GTest::gmock GTest::gtest_main ${ARG_LIBS})
  if(nvrscio_core IN_LIST ARG_LIBS)
    nvrscio_in_process(${name})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each test program starts once under the emulator, which takes about a second a start:
    # registered as a whole rather than one start per test case.
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=${ARG_FILTER})
    if(ARG_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${ARG_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER ${ARG_FILTER} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# CLI11 (header-only) as the target `cli11`. A cross build gets its headers alone, never the
# host's whole /usr/include.
if(CMAKE_CROSSCOMPILING)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(cli11Headers ${CMAKE_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${cli11Headers})
  file(CREATE_LINK ${CLI11_INCLUDE_DIR}/CLI ${cli11Headers}/CLI SYMBOLIC)
  add_library(cli11 INTERFACE)
  target_include_directories(cli11 SYSTEM INTERFACE ${cli11Headers})
else()
  find_package(CLI11 CONFIG REQUIRED)
  add_library(cli11 ALIAS CLI11::CLI11)
endif()

# nvrscio_in_process(TARGET...): these programs link the library's logic themselves
# (nvrscio_core with a platform, usually the emulated one), so romtool_core, which calls the
# library, does not bring libnvrscio.so into them. Every other program gets libnvrscio.so.
function(nvrscio_in_process)
  set_target_properties(${ARGN} PROPERTIES NVRSCIO_IN_PROCESS ON)
endfunction()
