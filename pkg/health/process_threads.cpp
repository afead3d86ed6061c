#include "pkg/health/process_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/procfs/stat.h"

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
  const std::string stat = procfs::ReadSelfStat();
  const std::optional<std::string_view> field = procfs::StatField(stat, 20);
  int64_t threads = 0;
  // Left at 0 when the field is no number.
  if (field) (void)std::from_chars(field->data(), field->data() + field->size(), threads);
  return threads;
}

int64_t LiveThreads() {
  if (int64_t n = ThreadsFromTaskLinks(); n > 0) return n;
  return ThreadsFromStat();
}

}  // namespace health
