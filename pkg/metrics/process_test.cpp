#include "pkg/metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <memory>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"

namespace metrics {
namespace {

// Each figure follows what the process does: descriptors opened, memory touched, CPU spent.
TEST(ProcessStatsTest, FiguresFollowWhatTheProcessDoes) {
  const ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.open_fds && before.max_fds && before.resident_bytes && before.virtual_bytes &&
              before.start_time_seconds);

  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  constexpr std::size_t kTouched = 64 << 20;
  auto block = std::make_unique<char[]>(kTouched);
  std::memset(block.get(), 1, kTouched);
  const timespec start_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t;
  }();
  // Spin for 200 ms of this process's CPU time.
  volatile double spin = 0;
  for (;;) {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    if ((t.tv_sec - start_cpu.tv_sec) * 1e9 + (t.tv_nsec - start_cpu.tv_nsec) > 2e8) break;
    spin = spin + 1;
  }
  const ProcessStats after = ReadProcessStats();
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(*after.open_fds - *before.open_fds, 5);
  EXPECT_GE(*after.resident_bytes - *before.resident_bytes, 0.75 * kTouched);
  EXPECT_GE(*after.virtual_bytes - *before.virtual_bytes, 0.75 * kTouched);
  EXPECT_GE(after.cpu_seconds - before.cpu_seconds, 0.2);
  EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 60);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(*after.max_fds, static_cast<double>(limit.rlim_cur));
  EXPECT_EQ(*after.start_time_seconds, *before.start_time_seconds);
}

// The start time is this process's: a moment ago, not in the future.
TEST(ProcessStatsTest, StartTimeIsWhenThisProcessStarted) {
  const ProcessStats s = ReadProcessStats();
  ASSERT_TRUE(s.start_time_seconds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*s.start_time_seconds, now + 1);  // whole clock ticks, and boot time in seconds
  // A test process is seconds old, not hours.
  EXPECT_GT(*s.start_time_seconds, now - 600);
}

// The revision the binary reports names a commit of this checkout (the one it was built
// from, which need not be the newest by the time the test runs).
TEST(BuildInfoTest, RevisionNamesACommitOfTheCheckout) {
  if (std::system("git -C " COST_SOURCE_DIR " rev-parse --git-dir >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the source is not a git checkout";
  }
  std::string revision(buildinfo::Revision());
  if (revision.ends_with("-dirty")) revision.resize(revision.size() - 6);
  ASSERT_EQ(revision.size(), 12u) << revision;
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
  const std::string check =
      "git -C " COST_SOURCE_DIR " cat-file -e " + revision + "^{commit} 2>/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << revision << " is no commit here";
  EXPECT_FALSE(buildinfo::Version().empty());
}

}  // namespace
}  // namespace metrics
