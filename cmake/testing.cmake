# How every test is registered with CTest: the one place that sets how a
# test runs, how long it may take and what its run must show.
#
# Each test runs under tests/guard's test_guard (built as
# <build>/tests/test_guard; see tests/guard/test_guard.cc), which
#   - ends the test at its time limit, with every process it started (a
#     stopped kelvrin-mcp too), and fails it naming what it ended, so that
#     a hang fails and CTest names the test instead of waiting on a pipe
#     the test's children inherited;
#   - fails a run that exits 0 before its tests ended (GoogleTest's
#     premature-exit file: std::exit in a test, a main that returns before
#     it runs its tests) and a GoogleTest run whose runner ended twice (a
#     forked child that returned into it) or not at all;
#   - judges a GoogleTest run by the program's own report: it passes the
#     program --gtest_output=json:FILE (a file of its own choosing) and
#     fails the run unless the program wrote the report before it exited,
#     no failure is in it, and the test the registration's --gtest_filter
#     names is in it, run and passed (a skipped test passes, as GoogleTest
#     counts it). The guard tells a GoogleTest program by --gtest, which
#     kelvrin_discover_gtests gives it; kelvrin_add_test's programs (seed
#     replays, scripts) write no report.
# CTest's own TIMEOUT, a minute past the guard's limit, only backs it up.
#
# KELVRIN_TEST_TIME_LIMIT (seconds, default 600) is the limit of a test that
# names none; sanitizer builds multiply every limit by
# KELVRIN_TEST_TIME_SCALE (default 3 under AddressSanitizer, 4 under
# ThreadSanitizer, which run the same tests several times slower).
set(KELVRIN_TEST_TIME_LIMIT 600 CACHE STRING "Time limit of a test, in seconds, before scaling")
if(KELVRIN_SANITIZE_THREAD)
  set(kelvrin_default_scale 4)
elseif(KELVRIN_SANITIZE OR KELVRIN_FUZZ)
  set(kelvrin_default_scale 3)
else()
  set(kelvrin_default_scale 1)
endif()
set(KELVRIN_TEST_TIME_SCALE ${kelvrin_default_scale} CACHE STRING
    "Multiplier of every test's time limit (sanitizer builds run slower)")
set(KELVRIN_TEST_GUARD "${PROJECT_BINARY_DIR}/tests/test_guard" CACHE FILEPATH
    "The program every test runs under (tests/guard)")

# kelvrin_test_limit(OUT SECONDS): SECONDS scaled for this build.
function(kelvrin_test_limit out seconds)
  math(EXPR scaled "${seconds} * ${KELVRIN_TEST_TIME_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

function(kelvrin_guard_depends target)
  if(TARGET test_guard AND TARGET ${target} AND NOT target STREQUAL test_guard)
    add_dependencies(${target} test_guard)
  endif()
endfunction()

# kelvrin_discover_gtests(TARGET LABEL [FILTER SECONDS]...): the tests of the
# GoogleTest program TARGET, each run apart (--gtest_filter) under the guard
# with KELVRIN_BIN_DIR and KELVRIN_SOURCE_DIR set and the label LABEL.
# Each FILTER (a --gtest_filter pattern) gets the limit SECONDS; say beside
# it why those tests need it. The others get KELVRIN_TEST_TIME_LIMIT.
function(kelvrin_discover_gtests target label)
  set(pairs ${ARGN})
  set(others "")
  set(groups "")
  while(pairs)
    list(POP_FRONT pairs filter seconds)
    if(NOT seconds MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "kelvrin_discover_gtests(${target}): \"${filter}\" needs a limit in seconds")
    endif()
    list(APPEND groups "${filter}|${seconds}")
    string(APPEND others ":${filter}")
  endwhile()
  if(others)
    string(SUBSTRING "${others}" 1 -1 others)
    list(APPEND groups "-${others}|${KELVRIN_TEST_TIME_LIMIT}")
  else()
    list(APPEND groups "*|${KELVRIN_TEST_TIME_LIMIT}")
  endif()
  kelvrin_test_limit(listing 60)
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" group "${group}")
    list(GET group 0 filter)
    list(GET group 1 seconds)
    kelvrin_test_limit(limit ${seconds})
    math(EXPR backstop "${limit} + 60")
    # The discovery reads the guard from here when it is called, for the
    # listing and for each test it adds.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
                 "${KELVRIN_TEST_GUARD};--limit;${limit};--gtest")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${listing}
      TEST_FILTER "${filter}"
      WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
      PROPERTIES LABELS ${label}
                 TIMEOUT ${backstop}
                 # One value per property: the discovery script splits a list
                 # at its ";", so a second ENVIRONMENT value would be lost.
                 ENVIRONMENT "KELVRIN_BIN_DIR=${PROJECT_BINARY_DIR}/bin"
                 ENVIRONMENT_MODIFICATION "KELVRIN_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  endforeach()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "")
  kelvrin_guard_depends(${target})
endfunction()

# kelvrin_add_test(NAME name [LIMIT seconds] [LABELS label...] COMMAND program args...):
# a test that is no GoogleTest program (a seed replay, a script), run under
# the guard: it shows it reached its end by removing the file named in
# TEST_PREMATURE_EXIT_FILE as its last act. LIMIT (say beside it why)
# replaces KELVRIN_TEST_TIME_LIMIT.
function(kelvrin_add_test)
  cmake_parse_arguments(T "" "NAME;LIMIT" "LABELS;COMMAND" ${ARGN})
  if(NOT T_LIMIT)
    set(T_LIMIT ${KELVRIN_TEST_TIME_LIMIT})
  endif()
  kelvrin_test_limit(limit ${T_LIMIT})
  math(EXPR backstop "${limit} + 60")
  list(GET T_COMMAND 0 program)
  if(TARGET ${program})
    list(POP_FRONT T_COMMAND)
    list(PREPEND T_COMMAND "$<TARGET_FILE:${program}>")
    kelvrin_guard_depends(${program})
  endif()
  add_test(NAME ${T_NAME} COMMAND "${KELVRIN_TEST_GUARD}" --limit ${limit} -- ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${backstop})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
