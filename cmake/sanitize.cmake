# Sanitizer and fuzzing builds. Each goes to a build folder of its own
# (scripts/test.sh --sanitize: build-asan; --sanitize=mcp: build-asan-mcp;
# --sanitize=thread: build-tsan; scripts/fuzz.sh: build-fuzz).
#
#   KELVRIN_SANITIZE=ON  every object and program with AddressSanitizer and
#                        UndefinedBehaviorSanitizer (the test suite under them,
#                        or the MCP server's packages, programs and tests).
#   KELVRIN_SANITIZE_THREAD=ON
#                        every object and program with ThreadSanitizer (the
#                        MCP server's packages, programs and tests under it).
#   KELVRIN_FUZZ=ON      clang only: every object with the sanitizers and
#                        libFuzzer's coverage, and the fuzz targets
#                        (kelvrin_fuzz below) as programs in bin/fuzz/. Normal
#                        builds define no fuzz target, only a replay of the
#                        seed corpora as tests.
option(KELVRIN_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KELVRIN_SANITIZE_THREAD "Build everything with ThreadSanitizer" OFF)
option(KELVRIN_FUZZ "Build the libFuzzer targets (clang; implies the sanitizers)" OFF)

if(KELVRIN_SANITIZE_THREAD AND (KELVRIN_SANITIZE OR KELVRIN_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with the other sanitizers")
endif()

if(KELVRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KELVRIN_FUZZ needs clang for C and C++ (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
  # Boost's own assertions are off, as in every other build (NDEBUG): Boost
  # 1.74's HTTP parser asserts an internal invariant of a final chunk that
  # input fed a byte at a time breaks, while its code without the assertion
  # stays within its buffers, which AddressSanitizer checks here. The targets
  # check the library as the programs run it.
  add_compile_definitions(BOOST_DISABLE_ASSERTS)
elseif(KELVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's two shared runtimes each keep their own report path, and the one
    # UBSAN_OPTIONS' log_path sets is not the one UndefinedBehaviorSanitizer
    # writes through: its reports went to standard error only. Linked into
    # each program, the two share one, and every report lands in its file.
    add_link_options(-static-libasan -static-libubsan)
  endif()
elseif(KELVRIN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()
if(KELVRIN_FUZZ OR KELVRIN_SANITIZE OR KELVRIN_SANITIZE_THREAD)
  # Whole stacks in reports.
  add_compile_options(-fno-omit-frame-pointer -g)
  # Our own assertions (the invariants the code states with assert) stay on
  # in every checking build, whatever its build type sets; Boost's stay off
  # there as in every other build (see above).
  add_compile_options(-UNDEBUG)
  add_compile_definitions(BOOST_DISABLE_ASSERTS)
endif()

# kelvrin_fuzz(NAME [SOURCES file...] [DEPS pkg...] [LIBS target...]): one
# libFuzzer target, bin/fuzz/NAME_fuzz, from NAME_fuzz.cc in the calling
# folder (the fuzz/ folder of its package) and SOURCES (paths from the source
# root, such as a package's test helpers). Its seed corpus is corpus/NAME/ beside it and its
# dictionary, when it has one, NAME.dict. scripts/fuzz.sh builds the target
# `fuzz` (every fuzz target and only what they link) and runs each.
#
# Builds with tests but without KELVRIN_FUZZ get no fuzz target; instead the
# test NAME_fuzz_seeds replays the seed corpus through the target once
# (tests/fuzz/seed_main.cc), so a finding kept there stays fixed.
function(kelvrin_fuzz name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps kelvrin_${d})
  endforeach()
  list(TRANSFORM P_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  if(NOT KELVRIN_FUZZ AND NOT KELVRIN_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET kelvrin_fuzzsupport)
    add_library(kelvrin_fuzzsupport STATIC "${PROJECT_SOURCE_DIR}/tests/fuzz/support.cc")
    target_include_directories(kelvrin_fuzzsupport PUBLIC "${PROJECT_SOURCE_DIR}")
  endif()
  if(NOT KELVRIN_FUZZ)
    add_executable(${name}_fuzz_seeds ${name}_fuzz.cc ${P_SOURCES} "${PROJECT_SOURCE_DIR}/tests/fuzz/seed_main.cc")
    target_compile_options(${name}_fuzz_seeds PRIVATE ${KELVRIN_WARNINGS})
    target_link_libraries(${name}_fuzz_seeds PRIVATE ${deps} ${P_LIBS} kelvrin_fuzzsupport)
    set_target_properties(${name}_fuzz_seeds PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    kelvrin_add_test(NAME ${name}_fuzz_seeds LABELS ${name}
      COMMAND ${name}_fuzz_seeds "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
    return()
  endif()
  add_executable(${name}_fuzz ${name}_fuzz.cc ${P_SOURCES})
  target_compile_options(${name}_fuzz PRIVATE ${KELVRIN_WARNINGS})
  target_link_libraries(${name}_fuzz PRIVATE ${deps} ${P_LIBS} kelvrin_fuzzsupport)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name}_fuzz PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin/fuzz")
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  add_dependencies(fuzz ${name}_fuzz)
  # One line per target: program, seed corpus, dictionary (or empty).
  set(dict "${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict")
  if(NOT EXISTS "${dict}")
    set(dict "")
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVRIN_FUZZ_TARGETS
    "${name}_fuzz\t${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\t${dict}")
endfunction()

# Writes bin/fuzz/targets.tsv, the list scripts/fuzz.sh runs, once every
# folder has been added.
function(kelvrin_fuzz_write_list)
  if(NOT KELVRIN_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KELVRIN_FUZZ_TARGETS)
  list(SORT targets)
  string(REPLACE ";" "\n" text "${targets}")
  file(WRITE "${PROJECT_BINARY_DIR}/bin/fuzz/targets.tsv" "${text}\n")
endfunction()
