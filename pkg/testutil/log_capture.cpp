#include "pkg/testutil/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include "pkg/logger/logger.h"

namespace testutil {

namespace {

int captureFd = -1;

}  // namespace

void LogCapture::Install() {
  setenv("LOG_LEVEL", "debug", 1);
  char path[] = "/tmp/cost-test-log-XXXXXX";
  captureFd = mkstemp(path);
  ASSERT_GE(captureFd, 0);
  unlink(path);
  logger::seam::SetOutput(captureFd);
}

LogCapture::LogCapture() {
  logger::seam::Flush();
  start_ = lseek(captureFd, 0, SEEK_END);
}

std::vector<std::string> LogCapture::Lines() const {
  logger::seam::Flush();
  std::vector<std::string> lines;
  std::string text;
  char buf[65536];
  off_t at = start_;
  for (;;) {
    const ssize_t n = pread(captureFd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Find(std::string_view level, std::string_view message) const {
  std::vector<std::string> found;
  const std::string head = "{\"level\":\"" + std::string(level) + "\"";
  std::string tail = ",\"message\":\"";
  logger::AppendEscaped(tail, message);
  tail += "\"}";
  for (const std::string& line : Lines()) {
    if (line.starts_with(head) && line.ends_with(tail)) found.push_back(line);
  }
  return found;
}

std::string LogCapture::ErrorText(const std::string& line) {
  const std::string key = "\"message\":\"";
  const size_t first = line.find(key);
  const size_t last = line.rfind(key);
  if (first == std::string::npos || first == last) return "";
  const size_t begin = first + key.size();
  const size_t end = line.find("\",\"", begin);
  return line.substr(begin, end - begin);
}

}  // namespace testutil
