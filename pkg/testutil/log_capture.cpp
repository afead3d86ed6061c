/*
 * Sends the process's log into one temporary file and lets each capture read the part written
 * after its own starting offset. Install must come first, as it opens the descriptor that all
 * captures share. ReadText flushes the logger and reads from start_ to the end; Lines, Take and
 * Find are built on it.
 */
#include "pkg/testutil/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"

namespace testutil {

namespace {

int capture_fd = -1;

int CaptureFdOrFail() {
  if (capture_fd < 0) ADD_FAILURE() << "the log is not captured: LogCapture::Install() first";
  return capture_fd;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    // Steps over the line feed: "a\n\nb" gives "a", "" and "b", while a final line feed adds no
    // empty line.
    pos = end + 1;
  }
  return lines;
}

}  // namespace

void LogCapture::Install() {
  if (capture_fd >= 0) return;
  if (logger::internal::ready.load()) {
    ADD_FAILURE() << "the logger was set up before the capture: its lines go elsewhere";
    return;
  }
  logger::SetGlobalLevel(logger::Level::kDebug);
  char path[] = "/tmp/cost-test-log-XXXXXX";
  capture_fd = mkstemp(path);
  ASSERT_GE(capture_fd, 0);
  // The open descriptor keeps the file usable without its name, and the space is freed once the
  // last descriptor closes.
  unlink(path);
  logger::internal::SetOutput(capture_fd);
}

LogCapture::LogCapture() {
  if (CaptureFdOrFail() < 0) return;
  // Without this flush, earlier lines still waiting in the logger would land after start_ and
  // count as this capture's.
  logger::internal::Flush();
  start_ = lseek(capture_fd, 0, SEEK_END);
}

std::string LogCapture::ReadText() const {
  if (CaptureFdOrFail() < 0) return "";
  logger::internal::Flush();
  std::string text;
  char buf[65536];
  off_t at = start_;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so reading does not move the place where
    // writes through it continue.
    const ssize_t n = pread(capture_fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Lines() const { return SplitLines(ReadText()); }

std::vector<std::string> LogCapture::Take() {
  const std::string t = ReadText();
  // Moves by the bytes actually read, not to the file's current end, so a line logged since the
  // read is left for the next call.
  start_ += static_cast<off_t>(t.size());
  return SplitLines(t);
}

std::vector<std::string> LogCapture::Find(std::string_view level, std::string_view message) const {
  std::vector<std::string> found;
  const std::string head = "{\"level\":\"" + std::string(level) + "\"";
  std::string tail = ",\"message\":\"";
  logger::AppendEscaped(tail, message);
  tail += "\"}";
  for (const std::string& line : Lines()) {
    // Anchoring the level at the start and the escaped message at the very end keeps the same text
    // elsewhere in the line from matching.
    if (line.starts_with(head) && line.ends_with(tail)) found.push_back(line);
  }
  return found;
}

std::string LogCapture::ErrorText(const std::string& line) {
  const std::string key = "\"error\":\"";
  const size_t first = line.find(key);
  if (first == std::string::npos) return "";
  const size_t begin = first + key.size();
  // A quote inside the text is escaped, so it cannot form this separator; without a separator the
  // rest of the line is returned. The result keeps its escapes.
  const size_t end = line.find("\",\"", begin);
  return line.substr(begin, end - begin);
}

}  // namespace testutil
