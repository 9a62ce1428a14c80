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

# project_add_gtest(NAME SOURCES... [LIBS ...]): a GoogleTest executable registered with CTest.
function(project_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE project_options GTest::gtest GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
