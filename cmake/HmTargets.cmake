# Compile options shared by every target of ours.
add_library(hm_options INTERFACE)
add_library(hm::options ALIAS hm_options)
target_compile_options(hm_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(HM_WERROR)
  target_compile_options(hm_options INTERFACE -Werror)
endif()
if(HM_SANITIZE)
  target_compile_options(hm_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(hm_options INTERFACE -fsanitize=address,undefined)
endif()

# Test programs start once per test case: linked as position-dependent code,
# the sanitizer build's millions of relative relocations are resolved at link
# time instead of at every start.
function(hm_fast_start target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# hm_tests(<name> SOURCES ... LIBS ...): one GoogleTest program; each case
# runs as its own process.
function(hm_tests name)
  if(NOT HM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} hm::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  hm_fast_start(${name})
  # A second guard beside each test's own fixture: nothing may reach the real
  # home. The variables are set by a launcher rather than the ENVIRONMENT
  # property, whose list CMake 3.25's test discovery splits into property names.
  set(test_home "${CMAKE_CURRENT_BINARY_DIR}/test-home")
  file(MAKE_DIRECTORY "${test_home}")
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND}" -E env
    "HOME=${test_home}"
    "HOLLOWMERE_DATA_DIR=${test_home}/.hollowmere-test"
    "HM_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
    "HM_TEST_SOURCE_DIR=${HM_ROOT}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()
