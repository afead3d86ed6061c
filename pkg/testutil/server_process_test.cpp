// The watchdog that cleans up after a test process that died, on real processes: its pipe
// closed without a word (as at this process's death) makes it act, a dismissal does not,
// and it holds nothing of this process open. The scripts and the client runner, which
// every store test goes through, are checked by clickhouse_server_test.
#include "pkg/testutil/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pkg/testutil/await.h"
#include "pkg/testutil/process.h"

namespace testutil::internal {
namespace {

namespace fs = std::filesystem;

// Whether the watchdog child exits within 10 s; one that does not is killed.
bool Reaped(int pid) {
  if (Eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10))) {
    return true;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

TEST(WatchdogTest, ActsWhenItsPipeClosesAndNotWhenDismissed) {
  for (const bool dismissed : {false, true}) {
    SCOPED_TRACE(dismissed ? "dismissed" : "pipe closed");
    // The kill watchdog, on a child that would otherwise sleep through the test.
    Process sleeper("/bin/sleep", {}, {"600"});
    ASSERT_TRUE(sleeper.started()) << sleeper.error();
    int kill_pid = 0;
    int kill_fd = StartKillWatchdog(sleeper.pid(), &kill_pid);
    ASSERT_GE(kill_fd, 0);

    // The run watchdog, with a command whose trace is a file.
    const std::string dir = MakeTempDir("cost-watchdog");
    ASSERT_FALSE(dir.empty());
    const std::string mark = dir + "/ran";
    int run_pid = 0;
    int run_fd = StartRunWatchdog({"/bin/sh", "-c", "echo \"$0\" > " + mark, "stop"}, &run_pid);
    ASSERT_GE(run_fd, 0);

    if (dismissed) {
      DismissWatchdog(kill_fd, kill_pid);
      DismissWatchdog(run_fd, run_pid);
      EXPECT_EQ(kill_fd, -1);
      EXPECT_EQ(kill_pid, 0);
      EXPECT_FALSE(sleeper.Wait(std::chrono::milliseconds(300)).has_value())
          << "a dismissed watchdog killed what it guarded";
      EXPECT_FALSE(fs::exists(mark)) << "a dismissed watchdog ran its command";
    } else {
      // The end of this process, as the watchdogs see it: the write end closes unwritten. Were
      // the write end inherited by a watchdog, it would never see the end.
      close(kill_fd);
      close(run_fd);
      EXPECT_TRUE(Reaped(kill_pid));
      EXPECT_TRUE(Reaped(run_pid));
      EXPECT_EQ(sleeper.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
      EXPECT_EQ(ReadFile(mark), "stop\n");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST(WatchdogTest, HoldsNoDescriptorOfThisProcess) {
  int fds[2];
  // Inheritable, as a test's sockets and output pipes may be.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  int pid = 0;
  int fd = StartRunWatchdog({"/bin/true"}, &pid);
  ASSERT_GE(fd, 0);
  close(fds[1]);
  // Were the watchdog holding the write end, the read would find it open (EAGAIN) instead
  // of at its end.
  char c;
  EXPECT_TRUE(Eventually([&] { return read(fds[0], &c, 1) == 0; }, std::chrono::seconds(5)));
  close(fds[0]);
  DismissWatchdog(fd, pid);
}

}  // namespace
}  // namespace testutil::internal
