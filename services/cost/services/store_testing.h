// Test helpers of the store and collector tests: running a coroutine to completion, opening
// handles on a throwaway server, reading the log lines this process writes, and the
// byte form in which the server shows a stored Float64.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/task.h"
#include "pkg/logger/logger.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/utils/app/runtime.h"

namespace services::storetest {

// Runs `task` on the service's first I/O thread, as start-up does, and waits for it.
template <typename T>
T Await(coro::Task<T> task) {
  return boost::asio::co_spawn(app::IoThreads::Get().At(0), std::move(task),
                               boost::asio::use_future)
      .get();
}

inline std::shared_ptr<clickhouse::Conn> Open(const testutil::ClickHouseServer& server,
                                              const std::string& database) {
  clickhouse::Options options;
  options.addr = server.addr();
  options.database = database;
  auto conn = clickhouse::Conn::Open(options);
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return conn ? *conn : nullptr;
}

// What the server shows for hex(reinterpretAsString(x)) of a Float64 `v`: its
// little-endian bytes in upper-case hexadecimal, trailing zero bytes left out.
inline std::string StoredHex(double v) {
  unsigned char bytes[8];
  std::memcpy(bytes, &v, 8);
  int n = 8;
  while (n > 0 && bytes[n - 1] == 0) --n;
  std::string out;
  for (int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    out += b;
  }
  return out;
}

// Upper-case hex of a text, as the server's hex() gives it.
inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// The log of this process. Install() must run before the first log line: the logger then
// writes into a temporary file, which the tests read from a mark onwards.
class Log {
 public:
  static void Install() {
    setenv("LOG_LEVEL", "debug", 1);
    char path[] = "/tmp/cost-store-test-log-XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    unlink(path);
    logger::seam::SetOutput(fd_);
  }

  // Everything written from here on is what Lines() returns.
  Log() {
    logger::seam::Flush();
    start_ = lseek(fd_, 0, SEEK_END);
  }

  // The lines written since this object was made, once the writer has caught up.
  std::vector<std::string> Lines() const {
    logger::seam::Flush();
    std::vector<std::string> lines;
    std::string text;
    char buf[65536];
    off_t at = start_;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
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

  // The lines at `level` whose own (last) message is `message`.
  std::vector<std::string> Find(std::string_view level, std::string_view message) const {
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

  // The text of the error attached to `line` (its first "message"), "" when none.
  static std::string ErrorText(const std::string& line) {
    const std::string key = "\"message\":\"";
    const size_t first = line.find(key);
    const size_t last = line.rfind(key);
    if (first == std::string::npos || first == last) return "";
    const size_t begin = first + key.size();
    const size_t end = line.find("\",\"", begin);
    return line.substr(begin, end - begin);
  }

 private:
  static inline int fd_ = -1;
  off_t start_ = 0;
};

}  // namespace services::storetest
