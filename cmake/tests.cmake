# Build settings shared by the test binaries, so the suite compiles quickly
# on a small CI machine:
# - one precompiled header with the test framework and the heavy standard
#   headers, built once (vox_test_pch) and reused by every test target;
# - in optimised builds, test code at -Og with line tables only (-g1): the
#   libraries under test keep the build's own flags, and most of a test
#   file's compile time went into optimising and describing gtest's macros.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without the header, to check
# that every file includes what it uses.

set(VOX_TEST_FLAGS -Wall -Wextra
    $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
    $<$<CONFIG:RelWithDebInfo>:-g1>)

# Written only when its text changes: a fresh timestamp on every configure
# would rebuild the header and, with it, every test object.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vox_test_pch.cpp
  CONTENT "// The owner of the tests' precompiled header.\n")
add_library(vox_test_pch OBJECT ${CMAKE_BINARY_DIR}/vox_test_pch.cpp)
target_link_libraries(vox_test_pch PRIVATE GTest::gtest GTest::gmock)
target_compile_options(vox_test_pch PRIVATE ${VOX_TEST_FLAGS})
target_precompile_headers(vox_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <shared_mutex> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>)

# vox_test_settings(<target>): the flags and the shared header for one test
# binary and, with VOX_UNITY, its files compiled in batches: a test file
# costs the parse of its headers several times over its own code, and the
# files of one binary include much the same headers.
#
# Test files repeat small fixtures and constants by design (kChat, a fake
# port, a helper of the same name), so each keeps its own names in
# `namespace VOX_FILE_LOCAL { ... }`: an anonymous namespace when the file
# compiles alone, a namespace of its own within a batch. A plain anonymous
# namespace would merge with the other files' there, and two helpers of the
# same name would clash or, worse, overload each other quietly.
function(vox_test_settings target)
  target_compile_options(${target} PRIVATE ${VOX_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM vox_test_pch)
  target_compile_definitions(${target} PRIVATE VOX_FILE_LOCAL=)
  # Checked once the directory is read, so that files added to the target
  # after this call (target_sources) are checked too.
  # (A deferred call reads its variables when it runs: the name is written
  # into it now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vox_check_file_local [[${target}]])")
  if(VOX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE 16 UNITY_BUILD_UNIQUE_ID VOX_FILE_LOCAL)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A test file with a plain anonymous namespace still builds, batched or
# not, until its names meet another file's: say so before that.
function(vox_check_file_local target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    if(NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${path} plain REGEX "^namespace {" LIMIT_COUNT 1)
    if(plain)
      message(FATAL_ERROR "${path}: a test file keeps its own names in "
        "namespace VOX_FILE_LOCAL, not in an anonymous namespace (cmake/tests.cmake)")
    endif()
  endforeach()
endfunction()
