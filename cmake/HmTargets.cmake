# Compile options shared by every target of ours.
add_library(hm_options INTERFACE)
add_library(hm::options ALIAS hm_options)
target_compile_options(hm_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(HM_WERROR)
  target_compile_options(hm_options INTERFACE -Werror)
endif()
# g++ 12 pairs an Asio coroutine frame's allocation (the thread's recycling
# allocator, aligned) with the frame's own sized operator delete, which hands
# the block back to that same allocator, and calls them mismatched once both
# are inlined: every coroutine of an optimised build warned (fixed in g++ 13;
# an unoptimised build never inlines them).
# The same optimiser also takes copies inside libstdc++'s own string code
# (a sum of strings, a literal assigned, a string moved within a variant) for
# copies or reads out of bounds, of an impossible size or overlapping, in
# every area of ours (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread, -Wrestrict; fixed in g++ 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(hm_options INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete;-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
endif()
if(HM_SANITIZE)
  # UBSan's null, alignment and pointer-overflow checks are left out: a check
  # site keeps a static record, and these three put one on nearly every
  # pointer use, 94% of the records (docs/stack.md). A null dereference still
  # stops the test with AddressSanitizer's report, and x86 reads misaligned
  # data as it is.
  target_compile_options(hm_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(hm_options INTERFACE -fsanitize=address,undefined)
endif()

# Test programs start once per test case: linked as position-dependent code,
# the sanitizer build's millions of relative relocations are resolved at link
# time instead of at every start.
function(hm_fast_start target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# The main of every test program: GoogleTest's own, plus the suite runs of
# HM_TEST_PROCESSES (core/tests/runner/main.cpp).
if(HM_BUILD_TESTS)
  add_library(hm_test_main STATIC "${HM_ROOT}/core/tests/runner/main.cpp")
  target_link_libraries(hm_test_main PUBLIC hm::options GTest::gtest)
endif()

# Every test starts under hm_test_subreaper (core/tests/runner/subreaper.cpp),
# which ends what the test left running and fails the test for it, naming each
# process. It is built without the sanitizers, so that it adds nothing to a
# test's start, at a path known before generation: the test programs' launcher
# (hm_test_environment) names it too.
set(HM_TEST_SUBREAPER "${CMAKE_BINARY_DIR}/hm_test_subreaper")
if(HM_BUILD_TESTS)
  add_executable(hm_test_subreaper "${HM_ROOT}/core/tests/runner/subreaper.cpp")
  target_compile_options(hm_test_subreaper PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${HM_WERROR}>:-Werror>)
  set_target_properties(hm_test_subreaper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
endif()

# add_test(NAME <name> COMMAND <command> ...) starts the command under
# hm_test_subreaper, wherever a test is declared, so that no test can be left
# out of the check.
function(add_test)
  set(args)
  set(wrapped FALSE)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(REPLACE ";" "\\;" arg "${ARGV${i}}")
    list(APPEND args "${arg}")
    if(NOT wrapped AND ARGV0 STREQUAL "NAME" AND arg STREQUAL "COMMAND")
      list(APPEND args "${HM_TEST_SUBREAPER}")
      set(wrapped TRUE)
    endif()
  endforeach()
  if(ARGV0 STREQUAL "NAME" AND NOT wrapped)
    message(FATAL_ERROR "add_test(${ARGV}): a test needs COMMAND")
  endif()
  _add_test(${args})
endfunction()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# How the cases of a GoogleTest program are started (docs/stack.md):
#   together  one CTest test per suite (or share of a long suite), its cases
#             run one after another in one process; the suites named in
#             cmake/hm_fresh_process_suites.txt keep a process per case, and
#             the suites tests/ctest-costs.txt times under a second share a
#             process with the program's other short suites
#   forked    one CTest test per suite, each case in a process forked for it
#   case      every case a CTest test of its own, started afresh
# HM_TEST_PROCESSES=case (or another) in CTest's environment chooses for one
# run, e.g. to run one case with `ctest -R`.
set(HM_TEST_PROCESSES together CACHE STRING "How test cases are started: together, forked or case")
set_property(CACHE HM_TEST_PROCESSES PROPERTY STRINGS together forked case)
if(NOT HM_TEST_PROCESSES MATCHES "^(together|forked|case)$")
  message(FATAL_ERROR "HM_TEST_PROCESSES is together, forked or case, not '${HM_TEST_PROCESSES}'")
endif()
set(HM_TEST_CASE_TIMEOUT 300 CACHE STRING "Seconds one test case may run before it is killed and fails")
set(HM_TEST_SUITE_MAX_CASES 40 CACHE STRING "Cases of one suite run by one CTest test at most; a larger suite is split")
# A suite that tests/ctest-costs.txt times over this many seconds is split into
# shares that run side by side: on two cores the longest tests bound the end.
set(HM_TEST_SUITE_LONG 60 CACHE STRING "Seconds a suite's record may take before it is split into shares (0: never)")
set(HM_FRESH_PROCESS_SUITES "${HM_ROOT}/cmake/hm_fresh_process_suites.txt")
set(HM_TEST_COSTS "${HM_ROOT}/tests/ctest-costs.txt")

# hm_register_gtests(<target> [PROPERTIES <name> <value> ...]): the CTest tests
# of a GoogleTest program built with hm_test_main, as HM_TEST_PROCESSES says,
# read from the program when CTest starts. The program's
# CROSSCOMPILING_EMULATOR, if any, starts it.
function(hm_register_gtests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  get_property(executor TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(script "${HM_ROOT}/cmake/hm_gtest_suites.py")
  set(fresh "${HM_FRESH_PROCESS_SUITES}")
  set(costs "${HM_TEST_COSTS}")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  set(hm_mode ${HM_TEST_PROCESSES})\n"
    "  if(DEFINED ENV{HM_TEST_PROCESSES})\n"
    "    set(hm_mode \"\$ENV{HM_TEST_PROCESSES}\")\n"
    "  endif()\n"
    "  if(hm_mode STREQUAL \"case\")\n"
    "    set(hm_mode cases)\n"
    "  endif()\n"
    "  set(hm_tests_file \"${base}_\${hm_mode}.cmake\")\n"
    "  if(NOT EXISTS \"\${hm_tests_file}\" OR\n"
    "     NOT \"\${hm_tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"\${hm_tests_file}\" IS_NEWER_THAN \"${script}\" OR\n"
    "     NOT \"\${hm_tests_file}\" IS_NEWER_THAN \"${fresh}\" OR\n"
    "     NOT \"\${hm_tests_file}\" IS_NEWER_THAN \"${costs}\" OR\n"
    "     NOT \"\${hm_tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${script}\"\n"
    "      --mode \${hm_mode} --fresh \"${fresh}\" --costs \"${costs}\" --program \"$<TARGET_FILE:${target}>\" --executor [==[${executor}]==]\n"
    "      --workdir \"${CMAKE_CURRENT_BINARY_DIR}\" --out \"\${hm_tests_file}\"\n"
    "      --case-timeout ${HM_TEST_CASE_TIMEOUT} --max-cases ${HM_TEST_SUITE_MAX_CASES}\n"
    "      --long ${HM_TEST_SUITE_LONG}\n"
    "      --properties [==[${ARG_PROPERTIES}]==]\n"
    "      RESULT_VARIABLE hm_result)\n"
    "    if(NOT hm_result EQUAL 0)\n"
    "      message(FATAL_ERROR \"listing the cases of ${target} failed\")\n"
    "    endif()\n"
    "  endif()\n"
    "  include(\"\${hm_tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# hm_tests(<name> SOURCES ... LIBS ... [PROPERTIES <name> <value> ...]): one
# GoogleTest program and its CTest tests (hm_register_gtests). Properties go
# to every test.
function(hm_tests name)
  if(NOT HM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} hm::test_support GTest::gtest GTest::gmock hm_test_main)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  hm_fast_start(${name})
  hm_test_environment(${name})
  hm_register_gtests(${name} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# A second guard beside each test's own fixture: nothing may reach the real
# home. The variables are set by a launcher rather than the ENVIRONMENT
# property, whose list CMake 3.25's test discovery splits into property names.
# Further words (a variable, a program to start the test in) follow the
# guard's.
function(hm_test_environment target)
  set(test_home "${CMAKE_CURRENT_BINARY_DIR}/test-home")
  file(MAKE_DIRECTORY "${test_home}")
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    "${HM_TEST_SUBREAPER}" "${CMAKE_COMMAND}" -E env
    "HOME=${test_home}"
    "HOLLOWMERE_DATA_DIR=${test_home}/.hollowmere-test"
    "HM_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
    "HM_TEST_SOURCE_DIR=${HM_ROOT}"
    ${ARGN})
endfunction()

# Unity builds (CMAKE_UNITY_BUILD, on in the ci preset): a target's sources are
# compiled a few at a time as one translation unit, so the templates they
# share (Asio, Beast, nlohmann/json, GoogleTest, the standard library) are
# instantiated and, under the sanitizers, generated once per group instead of
# once per source; that code was three quarters of what a source compiled to.
# cmake/hm_unity_groups.py puts a target's sources into groups of at most
# CMAKE_UNITY_BUILD_BATCH_SIZE whose files define no name twice (each file's
# helpers in anonymous namespaces, its constants and aliases), so no source
# needs renaming for it; a source that cannot share a translation unit at all
# is left out with SKIP_UNITY_BUILD_INCLUSION where it is declared.
#
# GCC's -Wsubobject-linkage warns of a type with a member of an
# anonymous-namespace type only when the type is defined outside the main
# file, i.e. in a header, where it would break the one-definition rule. In a
# unity source every file is outside the main file, so every coroutine frame
# that holds such a type would be reported: the warning is silenced in the
# unity sources alone, and builds without unity still check it.
set(HM_UNITY_GROUPS "${CMAKE_CURRENT_LIST_DIR}/hm_unity_groups.py")
# The targets whose sources are spread evenly over their groups rather than
# filling the first ones (see the script), each named once a whole ci build
# has compiled it so grouped: those whose largest unit was two to five times
# the size of their others, among the build's longest compiles.
set(HM_UNITY_SPREAD hm_server hm_config hm_tui)

# A unity source's compile spends about a tenth of its CPU in GCC's garbage
# collector, which by default runs whenever the heap has doubled. Letting it
# grow five times over, from 1 GB, takes 8-11% off a compile for 13-18%
# more memory at its peak.
if(CMAKE_UNITY_BUILD)
  target_compile_options(hm_options INTERFACE --param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

# hm_source_include_directories(<target> <dir> SOURCES ...): an include folder
# that only the named sources of <target> may use. CMake leaves a source with
# include folders of its own out of every unity group, and the service's
# sources that call the bridge were 8% of the ci build's CPU compiled one
# by one: in a unity build the folder is the whole target's instead. Builds
# without unity (dev, release) still fail when another source includes from it.
function(hm_source_include_directories target dir)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(CMAKE_UNITY_BUILD)
    target_include_directories(${target} PRIVATE "${dir}")
  else()
    set_property(SOURCE ${ARG_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES "${dir}")
  endif()
endfunction()

function(hm__unity_collect dir out)
  set(lines "${${out}}")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(cxx)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        list(APPEND cxx "${source}")
      endif()
    endforeach()
    if(cxx)
      list(JOIN cxx ";" joined)
      string(APPEND lines "${target}\t${joined}\n")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    hm__unity_collect("${subdir}" lines)
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# hm_unity_sources_of_tree(<dir>): groups the sources of every unity target
# below <dir>; called once, after every target is declared.
function(hm_unity_sources_of_tree dir)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(lines "")
  hm__unity_collect("${dir}" lines)
  set(list_file "${CMAKE_BINARY_DIR}/hm_unity_targets.txt")
  set(groups_file "${CMAKE_BINARY_DIR}/hm_unity_groups.cmake")
  file(WRITE "${list_file}" "${lines}")
  if(NOT CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  endif()
  list(JOIN HM_UNITY_SPREAD "," spread)
  execute_process(COMMAND "${Python3_EXECUTABLE}" "${HM_UNITY_GROUPS}"
      --targets "${list_file}" --batch ${CMAKE_UNITY_BUILD_BATCH_SIZE} --out "${groups_file}" --spread "${spread}"
      --generated-under "${CMAKE_BINARY_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "grouping the unity sources failed")
  endif()
  include("${groups_file}")
endfunction()
