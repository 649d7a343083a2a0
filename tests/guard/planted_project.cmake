# The planted programs of tests/guard, registered as the build registers its
# tests (cmake/testing.cmake), for guard_check.sh, which makes this file
# the CMakeLists.txt of a project of its own. No compiler: the programs
# are the build's, given as KELVRIN_BUILD/tests/guard/*; bin/ here is a
# link to the build's own (guard_check.sh makes it), where the tests find
# kelvrin-mcp.
cmake_minimum_required(VERSION 3.25)
project(kelvrin_guard_planted LANGUAGES NONE)
set(KELVRIN_TEST_GUARD "${KELVRIN_BUILD}/tests/test_guard" CACHE FILEPATH "")
include("${KELVRIN_SOURCE}/cmake/testing.cmake")
enable_testing()
include(GoogleTest)
foreach(program guard_planted_test guard_planted_main guard_planted_main_zero)
  add_executable(${program} IMPORTED)
  set_target_properties(${program} PROPERTIES IMPORTED_LOCATION "${KELVRIN_BUILD}/tests/guard/${program}")
  kelvrin_discover_gtests(${program} planted)
endforeach()
kelvrin_add_test(NAME guard_planted_fuzz_seeds LABELS planted
  COMMAND "${KELVRIN_BUILD}/tests/guard/guard_planted_fuzz_seeds" "${KELVRIN_SOURCE}/tests/guard/corpus/planted")
