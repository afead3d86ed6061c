# cost_module(NAME SOURCES ... DEPS ...): one library target per module folder.
# cost_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT S]): a GoogleTest executable
# beside the code.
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
endfunction()

# Tests are listed when CTest runs, so building never runs a test binary.
function(cost_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  cost_declare_deps(${name} ${T_DEPS})
  target_compile_definitions(${name} PRIVATE
    COST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" COST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# cost_executable(NAME SOURCES ... DEPS ... [OUTPUT_DIR DIR]): a program (the service, a
# tool, a benchmark, a test's child process).
function(cost_executable name)
  cmake_parse_arguments(E "" "OUTPUT_DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${E_DEPS})
  cost_declare_deps(${name} ${E_DEPS})
  if(E_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${E_OUTPUT_DIR}")
  endif()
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
