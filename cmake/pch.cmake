# Precompiled headers: the standard, Abseil, Asio and GoogleTest headers that most sources
# include, parsed once a tree instead of once a source. Two sets, since the libraries and
# programs do not see GoogleTest: cost_pch_lib and cost_pch_test (the first plus GoogleTest).
# Every target of cost_module, cost_test and cost_executable reuses one of the two (a target
# that links GoogleTest the second), which works only while every source compiles those
# headers with the same definitions and options; -Werror=invalid-pch turns a drift into a
# build failure instead of a quiet parse of everything again.
#
# COST_PCH=OFF builds without them. The fuzz tree never uses them: clang refuses a
# precompiled header whenever a source defines a macro that the header was built without.
#
# A source still includes what it uses: the precompiled headers do not stand in for a
# missing include in the tree that clang-tidy reads (scripts/check-style checks each source
# as written).
option(COST_PCH "Precompile the widely used library headers" ON)

set(cost_pch_lib_headers
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
  <mutex> <optional> <sstream> <string> <string_view> <utility> <vector>
  <absl/strings/str_cat.h> <absl/strings/str_format.h> <absl/time/civil_time.h>
  <absl/time/clock.h> <absl/time/time.h>
  <boost/asio/any_completion_handler.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(cost_pch_test_headers ${cost_pch_lib_headers} <future> <thread>
  <gmock/gmock.h> <gtest/gtest.h>)

if(COST_PCH AND NOT COST_FUZZ)
  if(NOT EXISTS "${CMAKE_BINARY_DIR}/pch/empty.cpp")
    file(WRITE "${CMAKE_BINARY_DIR}/pch/empty.cpp" "")
  endif()
  foreach(kind lib test)
    add_library(cost_pch_${kind} OBJECT "${CMAKE_BINARY_DIR}/pch/empty.cpp")
    # Only what the headers need: a definition that a target lacks (Boost.Stacktrace's, say)
    # would make the set useless to it.
    target_link_libraries(cost_pch_${kind} PRIVATE cost_asio absl::strings absl::str_format
                          absl::time)
    target_precompile_headers(cost_pch_${kind} PRIVATE ${cost_pch_${kind}_headers})
    target_compile_options(cost_pch_${kind} PRIVATE -Werror=invalid-pch)
  endforeach()
  target_link_libraries(cost_pch_test PRIVATE GTest::gtest GTest::gmock)
endif()

# cost_use_pch(TARGET lib|test): TARGET's sources start from that set.
#
# GCC 12 takes the standard library's code that comes from a precompiled header for code of
# the source's own, and so no longer keeps to itself its false -Warray-bounds and
# -Wstringop-overflow reports on std::string's inlined copies (the test code's string
# concatenations draw them): the tests' set goes without those two warnings.
function(cost_use_pch target kind)
  if(TARGET cost_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM cost_pch_${kind})
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
    if(kind STREQUAL "test")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
    endif()
  endif()
endfunction()
