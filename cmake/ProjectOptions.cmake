# Warnings for the project's own targets: link `project_options` into each of them.
add_library(project_options INTERFACE)
if(MSVC)
  target_compile_options(project_options INTERFACE /W4 /WX)
else()
  target_compile_options(project_options INTERFACE -Wall -Wextra -Werror)
endif()

if(ROMTOOL_SANITIZE)
  # Applied to everything, third-party code included, so that containers crossing the
  # boundary agree on their layout.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# project_add_gtest(NAME SOURCES... [LIBS ...] [PROPERTIES ...] [FILTER expr]): a GoogleTest
# executable whose tests (those FILTER selects) are registered with CTest one by one.
function(project_add_gtest name)
  cmake_parse_arguments(ARG "" "FILTER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE project_options GTest::gmock GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER ${ARG_FILTER} PROPERTIES ${ARG_PROPERTIES})
endfunction()
