// The log lines this test process writes itself, for tests that call logging code in
// process and check what it logged.
//
//   const auto* const kLogCapture =
//       ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);
//   ...
//   testutil::LogCapture log;            // from here on
//   RunSomething();
//   EXPECT_THAT(log.Find("error", "Failed to insert cost records"), SizeIs(1));
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testutil {

class LogCapture {
 public:
  // Sends the logger's output into a temporary file and sets the global level to debug, so
  // every level is there. Must run before the process's first log line, so once per test
  // program (LogCaptureEnvironment does); a logger that is already set up fails the test.
  // Later calls do nothing.
  static void Install();

  // Everything written from here on is what Lines() returns.
  LogCapture();

  // The lines written since this object was made (or last Take), once the writer has
  // caught up; without their line feeds.
  std::vector<std::string> Lines() const;
  // The same, and the start moves past them: the next call sees only newer lines.
  std::vector<std::string> Take();

  // The lines at `level` whose own (last) message is `message`.
  std::vector<std::string> Find(std::string_view level, std::string_view message) const;

  // The text of the error attached to `line` (its "error"), "" when none.
  static std::string ErrorText(const std::string& line);

 private:
  std::string ReadText() const;

  off_t start_ = 0;
};

// Installs the capture before the first test of the program.
class LogCaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogCapture::Install(); }
};

}  // namespace testutil
