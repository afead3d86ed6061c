// A child program for tests that need a process of their own (the service binary, a probe
// program for a signal or exit case): started with a clean environment plus the given
// variables, its standard output read line by line on a thread of its own, and killed when
// the object goes away.
//
//   testutil::Process p(COST_EXECUTABLE, {{"PORT", "9090"}});
//   ASSERT_TRUE(p.started()) << p.error();
//   ASSERT_TRUE(p.WaitForLine("listening"));
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 1);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

using Env = std::vector<std::pair<std::string, std::string>>;

class Process {
 public:
  // Starts `program` with `args`. Its environment holds only `env`, plus the sanitizer
  // settings (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, LSAN_OPTIONS) of this process.
  // Standard input is /dev/null; standard error is this process's.
  Process(const std::string& program, const Env& env, const std::vector<std::string>& args = {});
  // Kills the child (SIGKILL) unless it was waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The first line of standard output (seen so far or arriving within `timeout`) for which
  // `match` holds; absent when output ends or time runs out first.
  std::optional<std::string> WaitForLine(const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);
  // The first line containing `text`.
  std::optional<std::string> WaitForLine(std::string_view text,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);
  // Every line so far, without its line feed; once output has ended, an unterminated last
  // piece counts as a line too.
  std::vector<std::string> Lines() const;
  // Every byte of standard output so far.
  std::string Output() const;

  // Stops reading and closes this end of the child's standard output, so that the child's
  // later writes fail (EPIPE).
  void CloseOutput();

  // Stops reading the child's standard output, keeping it open: once the pipe is full, the
  // child's writes block, as they do on a terminal or a collector that has stalled.
  // ResumeOutput reads on from where it stopped; no byte is lost.
  void PauseOutput();
  void ResumeOutput();

  void Signal(int sig);

  // Waits until the child has exited and its standard output has ended (only until it has
  // exited while output is paused). Gives the exit status, or 128 + the signal number for a
  // child killed by a signal; absent when time runs out first.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

 private:
  void ReadLoop();
  void StopReading();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
  int out_ = -1;            // read end of the child's standard output
  int stop_[2] = {-1, -1};  // wakes the reader when we go away
  std::thread reader_;
  bool paused_ = false;
  std::string partial_;  // an unterminated line, kept by the reader across a pause

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace testutil
