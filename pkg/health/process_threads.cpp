#include "pkg/health/process_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace health {

int64_t ThreadsFromTaskLinks() {
  // Opened once; the link count is computed afresh on every fstat.
  static const int kFd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (kFd < 0) return 0;
  struct stat st;
  if (::fstat(kFd, &st) != 0 || st.st_nlink < 3) return 0;
  return static_cast<int64_t>(st.st_nlink) - 2;
}

int64_t ThreadsFromStat() {
  // Opened once: reading from offset 0 makes the kernel produce the text afresh.
  static const int kFd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (kFd < 0) return 0;
  char buf[1024];
  ssize_t n = ::pread(kFd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  // The command name (field 2) may hold blanks and parentheses; it ends at the last ')'.
  std::size_t pos = stat.rfind(')');
  if (pos == std::string_view::npos) return 0;
  stat.remove_prefix(pos + 1);
  // Field 3 comes next; skip 17 fields to reach field 20.
  for (int field = 3; field < 20; ++field) {
    std::size_t start = stat.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    std::size_t end = stat.find(' ', start);
    if (end == std::string_view::npos) return 0;
    stat.remove_prefix(end);
  }
  int64_t threads = 0;
  std::size_t i = stat.find_first_not_of(' ');
  for (; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    threads = threads * 10 + (stat[i] - '0');
  }
  return threads;
}

int64_t LiveThreads() {
  if (int64_t n = ThreadsFromTaskLinks(); n > 0) return n;
  return ThreadsFromStat();
}

}  // namespace health
