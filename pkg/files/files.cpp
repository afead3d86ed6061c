/*
 * Reads a whole file into a string under a size limit, and trims a final newline.
 */
#include "pkg/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {

std::expected<std::string, std::string> Read(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // Opening a directory read-only succeeds, so it is refused here with the text of EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(std::strerror(EISDIR)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds max_bytes; a file of exactly that size passes.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view WithoutFinalNewline(std::string_view text) {
  // Removes one newline at most: "a\n\n" becomes "a\n".
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace files
