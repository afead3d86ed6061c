// Setup and EnableGracefulShutdown in a child process: the first log line, then a signal
// that runs the cleanup and ends the process with status 1, without another log line.
#include "pkg/app/app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "pkg/testutil/process.h"

namespace {

using testutil::Process;

const std::string kProbe = APP_PROBE_PATH;

// ThreadSanitizer defers a signal handler that arrives outside a library call and, in this
// set-up, loses the first SIGTERM sent right after "ready" now and then (the release and
// sanitizer-free builds never do, in hundreds of runs). These cases run in the release and
// the AddressSanitizer builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() \
  GTEST_SKIP() << "signal delivery is unreliable under ThreadSanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

// The probe needs no environment: the logger writes info lines unless told otherwise.
const testutil::Env kNoEnv;

void ExpectInitializingLine(const std::string& line) {
  const std::regex want(R"re(\{"level":"info","time":"[^"]+","caller":")re" +
                        std::string(COST_SOURCE_DIR) +
                        R"re(/pkg/app/app\.cpp:\d+","message":"initializing probe"\})re");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(GracefulShutdown, TheFirstSignalRunsCleanupAndExitsWithStatus1) {
  SKIP_UNDER_THREAD_SANITIZER();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Process child(kProbe, kNoEnv, {"wait"});
    ASSERT_TRUE(child.started()) << child.error();
    ASSERT_TRUE(child.WaitForLine([](std::string_view l) { return l == "ready"; }))
        << child.Output();
    child.Signal(sig);
    // An exit of its own, not the signal's default action (128 + the signal).
    EXPECT_EQ(child.Wait(), 1);
    const std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 3u) << child.Output();
    ExpectInitializingLine(lines[0]);
    EXPECT_EQ(lines[1], "ready");
    EXPECT_EQ(lines[2], "cleanup ran");
  }
}

TEST(GracefulShutdown, ASignalRightAfterSetupIsNotLost) {
  SKIP_UNDER_THREAD_SANITIZER();
  // The handlers are in place when Setup returns, before the waiting task has started.
  Process child(kProbe, kNoEnv, {"self-signal"});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.Wait(), 1);
  const std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 2u) << child.Output();
  ExpectInitializingLine(lines[0]);
  EXPECT_EQ(lines[1], "cleanup ran");
}

}  // namespace
