// Setup and EnableGracefulShutdown in a child process: the first log line, then a signal
// that runs the cleanup and ends the process with status 1, without another log line.
#include "pkg/utils/app/app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "pkg/logger/child_process.h"

namespace {

using logger::testing::ChildProcess;
using logger::testing::ExitedWith;

const std::string kProbe = APP_PROBE_PATH;

// ThreadSanitizer defers a signal handler that arrives outside a library call and, in this
// set-up, loses the first SIGTERM sent right after "ready" now and then (the release and
// sanitizer-free builds never do, in hundreds of runs). These cases run in the release and
// the AddressSanitizer builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "signal delivery is unreliable under ThreadSanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

ChildProcess::Options InfoLevel() {
  ChildProcess::Options options;
  options.set.emplace_back("LOG_LEVEL", "info");
  return options;
}

void ExpectInitializingLine(const std::string& line) {
  const std::regex want(R"re(\{"level":"info","time":"[^"]+","caller":")re" +
                        std::string(COST_SOURCE_DIR) +
                        R"re(/pkg/utils/app/app\.cpp:\d+","message":"initializing probe"\})re");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(GracefulShutdown, TheFirstSignalRunsCleanupAndExitsWithStatus1) {
  SKIP_UNDER_THREAD_SANITIZER();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess child(kProbe, {"wait"}, InfoLevel());
    ASSERT_TRUE(child.started()) << child.error();
    ASSERT_TRUE(child.ReadUntil("ready\n")) << child.output();
    child.Signal(sig);
    const int status = child.Wait();
    // An exit of its own, not the signal's default action.
    EXPECT_TRUE(ExitedWith(status, 1)) << "status " << status;
    const std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 3u) << child.output();
    ExpectInitializingLine(lines[0]);
    EXPECT_EQ(lines[1], "ready");
    EXPECT_EQ(lines[2], "cleanup ran");
  }
}

TEST(GracefulShutdown, ASignalRightAfterSetupIsNotLost) {
  SKIP_UNDER_THREAD_SANITIZER();
  // The handlers are in place when Setup returns, before the waiting task has started.
  ChildProcess child(kProbe, {"self-signal"}, InfoLevel());
  ASSERT_TRUE(child.started()) << child.error();
  const int status = child.Wait();
  EXPECT_TRUE(ExitedWith(status, 1)) << "status " << status;
  const std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 2u) << child.output();
  ExpectInitializingLine(lines[0]);
  EXPECT_EQ(lines[1], "cleanup ran");
}

}  // namespace
