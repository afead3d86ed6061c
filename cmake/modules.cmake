# cost_module(NAME SOURCES ... DEPS ...): one library target per module folder.
# cost_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT S] [COST C]): a GoogleTest
# executable beside the code. Its tests carry the CTest COST C, or one by their first label
# (cost_test_cost), so that a run with many at a time starts the long ones first instead of
# ending on them.
#
# Every DEPS entry must be a target. Our modules are checked once the whole tree has been
# read, so a folder may name one that a later folder defines, and a module that is missing
# or misspelt stops the configuration instead of becoming a linker flag or a dropped test.
# (CMake itself rejects a missing Package::target when it generates the build.)

function(cost_declare_deps user)
  foreach(dep ${ARGN})
    set_property(GLOBAL APPEND PROPERTY COST_DECLARED_DEPS "${user}=${dep}")
  endforeach()
endfunction()

function(cost_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  cost_declare_deps(${name} ${M_DEPS})
  if("GTest::gtest" IN_LIST M_DEPS)
    cost_use_pch(${name} test)
  else()
    cost_use_pch(${name} lib)
  endif()
endfunction()

# The CTest COST of a test labelled `label`: about how many seconds its tests take, from a run.
# CTest starts the most costly first while it has no timings of its own (a fresh tree).
function(cost_test_cost label out)
  set(cost 1)
  if(label STREQUAL "e2e-fault")
    set(cost 70)
  elseif(label MATCHES "^(e2e|browser|lint|prometheus)$")
    set(cost 8)
  elseif(label STREQUAL "clickhouse")
    set(cost 5)
  endif()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# Tests are listed when CTest runs, so building never runs a test binary.
function(cost_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  cost_declare_deps(${name} ${T_DEPS})
  cost_use_pch(${name} test)
  target_compile_definitions(${name} PRIVATE
    COST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" COST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(T_COST)
    set(cost ${T_COST})
  else()
    set(first_label "")
    if(T_LABELS)
      list(GET T_LABELS 0 first_label)
    endif()
    cost_test_cost("${first_label}" cost)
  endif()
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${cost} LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${cost})
  endif()
endfunction()

# cost_executable(NAME SOURCES ... DEPS ... [OUTPUT_DIR DIR]): a program (the service, a
# tool, a benchmark, a test's child process).
function(cost_executable name)
  cmake_parse_arguments(E "" "OUTPUT_DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  cost_declare_deps(${name} ${E_DEPS})
  cost_use_pch(${name} lib)
  if(E_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${E_OUTPUT_DIR}")
  endif()
endfunction()

# cost_fuzzer(NAME SOURCES ... DEPS ... SEEDS DIR [MAX_LEN BYTES]): a libFuzzer target and
# its CTest test (label "fuzz"), in the fuzz tree only. The test runs the target for
# COST_FUZZ_SECONDS over the seeds in DIR and the corpus it has grown in the build folder
# (fuzz-work/NAME/corpus), with inputs of up to MAX_LEN bytes (default 16384); a crash fails
# it and leaves the input in fuzz-work/NAME/.
function(cost_fuzzer name)
  if(NOT COST_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 16384)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  cost_declare_deps(${name} ${F_DEPS})
  add_dependencies(fuzzers ${name})
  set(work "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
  file(MAKE_DIRECTORY "${work}/corpus")
  add_test(NAME fuzz.${name}
    COMMAND $<TARGET_FILE:${name}> -max_total_time=${COST_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -max_len=${F_MAX_LEN} -print_final_stats=1 -artifact_prefix=${work}/
            ${work}/corpus ${F_SEEDS}
    WORKING_DIRECTORY "${work}")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

function(cost_check_deps)
  get_property(declared GLOBAL PROPERTY COST_DECLARED_DEPS)
  set(missing "")
  foreach(entry ${declared})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 user)
    list(GET pair 1 dep)
    if(NOT dep MATCHES "::" AND NOT TARGET ${dep})
      string(APPEND missing "\n  ${user} needs ${dep}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "modules that no folder defines:${missing}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL cost_check_deps)
