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
# binary.
function(vox_test_settings target)
  target_compile_options(${target} PRIVATE ${VOX_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM vox_test_pch)
endfunction()
