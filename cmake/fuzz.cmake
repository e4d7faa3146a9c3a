# The libFuzzer targets under fuzz/<name>/. Each folder calls
#   vox_fuzz_target(<name> SOURCES ... DEPS <component libraries>)
# which makes vox_<name>_fuzz.
#
# With -DVOX_FUZZ=ON (clang only) the top list builds every library with
# the fuzzer's coverage instrumentation and AddressSanitizer+UBSan, and the
# targets link libFuzzer. In every other build the same sources link a
# small replay driver instead and run under ctest over their generated seeds
# and their regressions/ folder, so the targets keep compiling and a fixed
# crash stays fixed.

set(VOX_FUZZ_DRIVER ${PROJECT_SOURCE_DIR}/fuzz/common/replay_main.cpp)

function(vox_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(target vox_${name}_fuzz)
  if(VOX_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(vox_fuzz_all ${target})
  else()
    add_executable(${target} ${A_SOURCES} ${VOX_FUZZ_DRIVER})
    add_test(NAME fuzz_replay.${name}
      COMMAND ${target} -seeds ${CMAKE_CURRENT_SOURCE_DIR}/regressions)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

if(VOX_FUZZ)
  add_custom_target(vox_fuzz_all)
endif()
