// The ring writer on its own: a writer of its own per test, writing into a pipe that a
// reader thread drains.
#include "pkg/logger/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe whose read end a thread drains until the write end is closed.
class Drain {
 public:
  Drain() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[1 << 16];
      for (ssize_t n; (n = read(read_fd_, buf, sizeof buf)) > 0;) data_.append(buf, n);
    });
  }
  ~Drain() {
    if (write_fd_ >= 0) close(write_fd_);
    if (reader_.joinable()) reader_.join();
    close(read_fd_);
  }

  int fd() const { return write_fd_; }

  // Closes the write end (the writer must be gone or idle) and returns the lines read.
  std::vector<std::string> Finish() {
    close(write_fd_);
    write_fd_ = -1;
    reader_.join();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = data_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(data_.substr(start, nl - start));
    }
    EXPECT_EQ(start, data_.size()) << "output does not end with a line feed";
    return lines;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string data_;
  std::thread reader_;
};

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(RingWriter, HeldWriterWith1500LinesWritesTheLast500ThenTheDropLine) {
  Drain drain;
  std::unique_ptr<logger::RingWriter> writer;
  logger::RingWriter::Options options;
  options.fd = drain.fd();
  options.slots = 1000;
  options.held = true;
  // Like the logger's alert: a line through the same ring.
  options.drop_alert = [&](uint64_t missed) {
    writer->Queue("dropped " + std::to_string(missed) + "\n");
  };
  writer = std::make_unique<logger::RingWriter>(options);
  for (int i = 0; i < 1500; ++i) writer->Queue("line " + std::to_string(i) + "\n");
  writer->Release();
  writer->Flush();
  EXPECT_EQ(writer->Queued(), 1501u);
  writer.reset();

  std::vector<std::string> want = Numbered(1000, 1500);
  want.push_back("dropped 1000");
  EXPECT_EQ(drain.Finish(), want);
}

TEST(RingWriter, ExactlyAFullRingLosesNothing) {
  Drain drain;
  std::atomic<uint64_t> missed{0};
  logger::RingWriter::Options options;
  options.fd = drain.fd();
  options.slots = 1000;
  options.held = true;
  options.drop_alert = [&](uint64_t n) { missed += n; };
  auto writer = std::make_unique<logger::RingWriter>(options);
  for (int i = 0; i < 1000; ++i) writer->Queue("line " + std::to_string(i) + "\n");
  writer->Release();
  writer->Flush();
  writer.reset();
  EXPECT_EQ(drain.Finish(), Numbered(0, 1000));
  EXPECT_EQ(missed.load(), 0u);
}

TEST(RingWriter, ALineOvertakenWhileBeingQueuedLeavesTheNewerLineInPlace) {
  // Ticket 0 is taken, then lines 1 and 2 are queued (2 lands in 0's slot of a two-slot
  // ring), then line 0 arrives late. Line 2 must stay: line 0 is the one lost.
  Drain drain;
  std::atomic<uint64_t> missed{0};
  logger::RingWriter::Options options;
  options.fd = drain.fd();
  options.slots = 2;
  options.held = true;
  options.drop_alert = [&](uint64_t n) { missed += n; };
  auto writer = std::make_unique<logger::RingWriter>(options);
  const uint64_t late = writer->Claim();
  writer->Queue("line 1\n");
  writer->Queue("line 2\n");
  logger::internal::Node* node = logger::internal::AcquireNode();
  node->text.assign("line 0\n");
  writer->Publish(late, node);
  writer->Queue("line 3\n");
  writer->Release();
  writer->Flush();
  writer.reset();
  EXPECT_EQ(drain.Finish(), (std::vector<std::string>{"line 2", "line 3"}));
  EXPECT_EQ(missed.load(), 2u);
}

TEST(RingWriter, WakesForLinesQueuedAfterItWentIdle) {
  Drain drain;
  logger::RingWriter::Options options;
  options.fd = drain.fd();
  auto writer = std::make_unique<logger::RingWriter>(options);
  for (int round = 0; round < 50; ++round) {
    writer->Queue("line " + std::to_string(round) + "\n");
    // Flush returns only once the writer has woken and written the line.
    writer->Flush();
  }
  writer.reset();
  EXPECT_EQ(drain.Finish(), Numbered(0, 50));
}

// Many producers, rings from one slot up: every line is written whole at most once, each
// producer's lines in order, and every line that is not written is counted by an alert.
TEST(RingWriter, ConcurrentProducersLoseLinesOnlyWithACount) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 5000;
  // The payload length and letter follow from producer and sequence number, so a torn or
  // mixed line cannot pass for a whole one.
  auto payload = [](int p, int s) {
    const std::size_t len = static_cast<std::size_t>((s * 7919 + p * 104729) % 3000);
    return std::string(len, static_cast<char>('a' + (p + s) % 26));
  };
  for (std::size_t slots : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    Drain drain;
    std::atomic<uint64_t> missed{0};
    logger::RingWriter::Options options;
    options.fd = drain.fd();
    options.slots = slots;
    options.drop_alert = [&](uint64_t n) { missed += n; };
    auto writer = std::make_unique<logger::RingWriter>(options);
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
      threads.emplace_back([&, p] {
        for (int s = 0; s < kLinesEach; ++s) {
          writer->Queue(std::to_string(p) + " " + std::to_string(s) + " " + payload(p, s) + "\n");
        }
      });
    }
    for (auto& t : threads) t.join();
    writer->Flush();
    writer.reset();

    const std::vector<std::string> lines = drain.Finish();
    std::vector<int> last(kThreads, -1);
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
      int p = -1, s = -1, used = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%d %d %n", &p, &s, &used), 2) << line.substr(0, 80);
      ASSERT_TRUE(p >= 0 && p < kThreads && s >= 0 && s < kLinesEach) << line.substr(0, 80);
      ASSERT_EQ(line.substr(static_cast<std::size_t>(used)), payload(p, s))
          << "torn line " << p << " " << s;
      ASSERT_TRUE(seen.insert({p, s}).second) << "written twice: " << p << " " << s;
      ASSERT_GT(s, last[p]) << "producer " << p << " out of order";
      last[p] = s;
    }
    EXPECT_EQ(lines.size() + missed.load(), static_cast<uint64_t>(kThreads) * kLinesEach);
    if (slots == 1000) {
      EXPECT_FALSE(lines.empty());
    }
  }
}

TEST(RingWriter, FailedWritesAreIgnored) {
  // A pipe nobody reads any more (EPIPE; no SIGPIPE ends the process) and a descriptor that
  // is not open (EBADF).
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  int closed = dup(fds[1]);
  close(closed);
  for (int fd : {fds[1], closed}) {
    logger::RingWriter::Options options;
    options.fd = fd;
    logger::RingWriter writer(options);
    for (int i = 0; i < 2000; ++i) writer.Queue("lost\n");
    writer.Flush();
    EXPECT_EQ(writer.Queued(), 2000u);
  }
  close(fds[1]);
}

TEST(RingWriter, LongLinesPassWhole) {
  Drain drain;
  logger::RingWriter::Options options;
  options.fd = drain.fd();
  auto writer = std::make_unique<logger::RingWriter>(options);
  const std::string big(5 << 20, 'x');
  writer->Queue(big + "\n");
  writer->Queue("short\n");
  writer->Flush();
  writer.reset();
  const std::vector<std::string> lines = drain.Finish();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "short");
}

}  // namespace
