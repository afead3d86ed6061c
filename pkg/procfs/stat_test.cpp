#include "pkg/procfs/stat.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace procfs {
namespace {

// A stat line whose fields from 3 on read "f3", "f4", ... "f52", after `name` in parentheses.
std::string Line(const std::string& name) {
  std::string line = "4321 (" + name + ")";
  for (int n = 3; n <= 52; ++n) line += " f" + std::to_string(n);
  return line + "\n";
}

// The command name may hold blanks and parentheses: fields count from its last ')'.
TEST(StatFieldTest, FieldsCountFromTheEndOfTheCommandName) {
  for (const std::string name : {"cost", "a b", "a) b", "(x)", ") 7 (", "", "tab\there"}) {
    SCOPED_TRACE(name);
    const std::string line = Line(name);
    for (int n : {3, 4, 20, 22, 51, 52}) {
      EXPECT_EQ(StatField(line, n), "f" + std::to_string(n)) << n;
    }
    EXPECT_EQ(StatField(line, 53), std::nullopt);
  }
}

TEST(StatFieldTest, FieldsThatAreNotThereAreAbsent) {
  const struct {
    const char* line;
    int n;
  } cases[] = {
      {"1 (a) R 0", 1},  // before the fields that follow the name
      {"1 (a) R 0", 2},
      {"1 (a) R 0", 5},  // past the last
      {"1 (a) R 0\n", 5},
      {"1 (a) R 0   \n", 5},  // blanks after the last are no field
      {"1 a R 0 0", 3},       // no ')'
      {"", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(StatField(c.line, c.n), std::nullopt) << c.line << c.n;
  EXPECT_EQ(StatField("1 (a) R 0\n", 4), "0");
  EXPECT_EQ(StatField("1 (a)  R  0", 4), "0");
}

// The process's own line: its parent and its process group are where proc(5) puts them.
TEST(ReadSelfStatTest, ReadsThisProcess) {
  const std::string stat = ReadSelfStat();
  ASSERT_FALSE(stat.empty());
  EXPECT_TRUE(stat.starts_with(std::to_string(getpid()) + " (")) << stat;
  EXPECT_EQ(StatField(stat, 4), std::to_string(getppid())) << stat;
  EXPECT_EQ(StatField(stat, 5), std::to_string(getpgrp())) << stat;
  EXPECT_TRUE(StatField(stat, 52).has_value()) << stat;
}

}  // namespace
}  // namespace procfs
