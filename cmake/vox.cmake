# The public test suites are part of the repository, so a clean clone
# needs nothing outside itself to pass its tests.
set(VOX_TESTDATA_DIR ${PROJECT_SOURCE_DIR}/testdata)

# Warnings of our own code. An Error or Result dropped unread is a fault, so
# ignoring one fails the build.
set(VOX_WARNINGS -Wall -Wextra -Werror=unused-result)

# Lock ownership written with the macros of base/thread_annotations.h is
# checked by clang only: configure with CMAKE_CXX_COMPILER=clang++.
option(VOX_THREAD_SAFETY "Check lock annotations with clang's -Wthread-safety" OFF)
if(VOX_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VOX_THREAD_SAFETY needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  list(APPEND VOX_WARNINGS -Wthread-safety)
endif()

# vox_test_data(<target> <test sources>...): VOX_TESTDATA_DIR for the test
# files that name it. Only they carry the clone's absolute path; every other
# test object is then the same in each clone, so a clone at another path
# takes it from the compiler cache. The files are read when CMake runs: a
# file that starts to use the macro needs a fresh configure. With VOX_UNITY
# the whole program takes it: a file's own definition would keep that file
# out of its batch, and a batch names the clone's path in any case.
function(vox_test_data target)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    file(STRINGS ${path} uses REGEX "VOX_TESTDATA_DIR" LIMIT_COUNT 1)
    if(uses AND VOX_UNITY)
      target_compile_definitions(${target} PRIVATE VOX_TESTDATA_DIR="${VOX_TESTDATA_DIR}")
      return()
    elseif(uses)
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
        COMPILE_DEFINITIONS VOX_TESTDATA_DIR="${VOX_TESTDATA_DIR}")
    endif()
  endforeach()
endfunction()

# vox_unity(<target>): with VOX_UNITY, the target's sources compile in
# batches, which share the parse of the headers its files all include and
# the template code those headers instantiate: most of a unit's cost here.
# File-local names must then differ between the files of one library or
# program. Test programs batch too, each file's names in a namespace of its
# own (vox_test_settings).
function(vox_unity target)
  if(VOX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # In a batch every file but the first reads as an included one, and GCC
    # then warns of each type built on a file-local one.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vox_component(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Makes the static library vox_<name> (name may hold '/' for internal/...,
# which becomes '_') and, when TESTS are given, one GoogleTest binary.
function(vox_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" target ${name})
  add_library(vox_${target} STATIC ${A_SOURCES})
  target_include_directories(vox_${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vox_${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(vox_${target} PRIVATE ${VOX_WARNINGS})
  vox_unity(vox_${target})
  if(A_TESTS)
    add_executable(vox_${target}_test ${A_TESTS})
    target_link_libraries(vox_${target}_test PRIVATE vox_${target} ${A_TEST_DEPS}
      GTest::gtest_main GTest::gmock)
    target_compile_options(vox_${target}_test PRIVATE ${VOX_WARNINGS})
    vox_test_settings(vox_${target}_test)
    vox_test_data(vox_${target}_test ${A_TESTS})
    gtest_discover_tests(vox_${target}_test
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "VOX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# vox_program(<name> SOURCES ... DEPS ...)
function(vox_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${VOX_WARNINGS})
  vox_unity(${name})
  # The programs go side by side into one folder ("cmake --install build
  # --prefix ~/.local"): vox-agent finds vox-dozaz next to itself.
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
