/*
 * Checks the environment lookups by setting one process-wide variable to different texts and
 * reading it back. Each test unsets that variable at its end so that its value does not leak into
 * a later test.
 */
#include "pkg/utils/envtool/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

constexpr char kVar[] = "ENVTOOL_TEST_VALUE";

// The default, 42, differs from the numbers expected of valid inputs, so getting 42 shows the
// fallback was taken. 9223372036854775808 is one past INT64_MAX.
TEST(GetEnvInt, ANumberOrTheDefault) {
  // The number rule itself is text::ParseInt's, tested with pkg/text.
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"007", 7},
      {"-12", -12},
      {"+5", 5},
      {" 5", 42},
      {"5m", 42},
      {"", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 42},
  };
  for (const auto& c : cases) {
    setenv(kVar, c.value, 1);
    EXPECT_EQ(envtool::GetEnvInt(kVar, 42), c.want) << "value \"" << c.value << "\"";
  }
  unsetenv(kVar);
  EXPECT_EQ(envtool::GetEnvInt(kVar, 42), 42);
}

TEST(GetEnv, EmptyCountsAsUnsetAndValuesStayVerbatim) {
  unsetenv(kVar);
  EXPECT_EQ(envtool::GetEnv(kVar, "dflt"), "dflt");
  setenv(kVar, "", 1);
  EXPECT_EQ(envtool::GetEnv(kVar, "dflt"), "dflt");
  setenv(kVar, "  MiXed ", 1);
  EXPECT_EQ(envtool::GetEnv(kVar, "dflt"), "  MiXed ");
  unsetenv(kVar);
}

}  // namespace
