# The public test suites live beside the repository; a clean clone elsewhere
# on this machine still finds them at their fixed place.
set(VOX_TESTDATA_DIR "" CACHE PATH "Folder of the public test suites (jsontestsuite, wycheproof)")
if(NOT VOX_TESTDATA_DIR)
  foreach(candidate ${PROJECT_SOURCE_DIR}/../shared/testdata /work/shared/testdata)
    if(IS_DIRECTORY ${candidate})
      get_filename_component(VOX_TESTDATA_DIR ${candidate} ABSOLUTE)
      break()
    endif()
  endforeach()
endif()

# vox_component(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Makes the static library vox_<name> (name may hold '/' for internal/...,
# which becomes '_') and, when TESTS are given, one GoogleTest binary.
function(vox_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" target ${name})
  add_library(vox_${target} STATIC ${A_SOURCES})
  target_include_directories(vox_${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vox_${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(vox_${target} PRIVATE -Wall -Wextra)
  if(A_TESTS)
    add_executable(vox_${target}_test ${A_TESTS})
    target_link_libraries(vox_${target}_test PRIVATE vox_${target} ${A_TEST_DEPS}
      GTest::gtest_main GTest::gmock)
    vox_test_settings(vox_${target}_test)
    target_compile_definitions(vox_${target}_test PRIVATE VOX_TESTDATA_DIR="${VOX_TESTDATA_DIR}")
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
  target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()
