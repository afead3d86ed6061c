#include "pkg/procfs/stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace procfs {

std::string ReadSelfStat() {
  // Opened for each read rather than kept, so that reading holds no descriptor that
  // process_open_fds would count.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The line is a few hundred bytes: 52 fields of at most 20 digits and a short name.
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string_view> StatField(std::string_view stat, int n) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || n < 3) return std::nullopt;
  stat.remove_prefix(close + 1);
  stat = stat.substr(0, stat.find('\n'));
  for (int field = 3;; ++field) {
    const std::size_t start = stat.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(start);
    const std::size_t end = std::min(stat.find(' '), stat.size());
    if (field == n) return stat.substr(0, end);
    stat.remove_prefix(end);
  }
}

}  // namespace procfs
