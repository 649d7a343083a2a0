# kelvrin_package(NAME [DEPS pkg...] [LIBS target...] [TEST_LIBS target...]
#                 [TIME_LIMITS filter seconds...])
#
# One static library, kelvrin_<NAME>, from every *.cc of the calling folder
# except *_test.cc and *_testing.cc; one test program, <NAME>_test, from the
# *_test.cc files and the package's test support (<NAME>_testing.h, with a
# <NAME>_testing.cc where it needs one; other packages' tests may use it too).
# DEPS names other packages (without the kelvrin_ prefix), LIBS imported
# targets such as dep::json. Includes are written from the source root:
# #include "internal/jsontext/json.h". Its tests carry the label NAME
# (ctest -L '^mcp' runs those of mcp, mcp_cmdmirror, mcp_e2e...). Each test
# runs apart, under the time limit and checks of cmake/testing.cmake;
# TIME_LIMITS gives the tests a --gtest_filter pattern reaches a limit of
# their own (say why beside it).
set(KELVRIN_WARNINGS -Wall -Wextra)

function(kelvrin_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_LIBS;TIME_LIMITS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc"
                                     "${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cc")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps kelvrin_${d})
  endforeach()

  if(srcs)
    add_library(kelvrin_${name} STATIC ${srcs})
    target_include_directories(kelvrin_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_compile_options(kelvrin_${name} PRIVATE ${KELVRIN_WARNINGS})
    target_link_libraries(kelvrin_${name} PUBLIC ${deps} ${P_LIBS})
  else()
    add_library(kelvrin_${name} INTERFACE)
    target_include_directories(kelvrin_${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(kelvrin_${name} INTERFACE ${deps} ${P_LIBS})
  endif()

  if(KELVRIN_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${KELVRIN_WARNINGS})
    target_link_libraries(${name}_test PRIVATE kelvrin_${name} ${P_TEST_LIBS}
      kelvrin_test_main)
    set_target_properties(${name}_test PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    kelvrin_discover_gtests(${name}_test ${name} ${P_TIME_LIMITS})
  endif()
endfunction()

# kelvrin_program(NAME SOURCES... [DEPS pkg...]): one of the three programs.
function(kelvrin_program name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS" ${ARGN})
  add_executable(${name} ${P_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${KELVRIN_WARNINGS})
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps kelvrin_${d})
  endforeach()
  target_link_libraries(${name} PRIVATE ${deps} ${P_LIBS})
endfunction()

# kelvrin_embed(TARGET SYMBOL NAMESPACE FILE): compiles FILE (a path from the
# source root, e.g. assets/START.md) into TARGET as the function
# `std::string_view NAMESPACE::SYMBOL()`. The source is generated in the
# build tree when the file changes; declare the function in a header.
function(kelvrin_embed target symbol namespace file)
  set(in "${PROJECT_SOURCE_DIR}/${file}")
  string(REPLACE "::" "_" ns_id "${namespace}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${ns_id}_${symbol}.cc")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${in} -DOUT=${out} -DSYMBOL=${symbol}
            -DNAMESPACE=${namespace} -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${in}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
