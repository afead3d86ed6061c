/*
 * Runs a child through posix_spawn and collects its standard output from a pipe on a reader
 * thread, which fills lines_, output_ and eof_ under mu_ and signals changed_. The waiting methods
 * sleep on changed_ and leave the pipe to the reader. A second pipe, stop_, ends the reader:
 * pausing, closing and destruction go through StopReading, which writes a byte there and joins,
 * before they touch what the reader uses. Once the child is reaped its status stays in status_,
 * since waitpid can give it only once.
 */
#include "pkg/testutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testutil {

namespace {

constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                          "LSAN_OPTIONS"};

}  // namespace

Process::Process(const std::string& program, const Env& env, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  out_ = fds[0];

  std::vector<std::string> env_store;
  for (const char* name : kPassedThrough) {
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  // Pointers are taken only once env_store is full: a later push_back could move the strings and
  // leave envp dangling. The argument list below is built in the same order.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_store{program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, and the copy made by dup2 is not, so descriptor 1 is what
  // survives into the program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would see no end of file after the child's
  // exit.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns its error number, so rc is read here, not errno.
    error_ = program + ": " + std::strerror(rc);
    return;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

Process::~Process() {
  // A set status_ means the child is reaped and its pid may already belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  // The reader polls these descriptors, so it has to be joined before they are closed.
  StopReading();
  for (int fd : {out_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Process::ReadLoop() {
  std::string& partial = partial_;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Only a pause or the end of this object: the child's output has not ended.
      char byte;
      (void)!read(stop_[0], &byte, 1);
      return;
    }
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
    partial.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    std::size_t start = 0;
    // With "ab\ncd\nef" in partial, this yields "ab" and "cd" and leaves start at 6; the erase
    // then keeps "ef" for the next read.
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      complete.push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& l : complete) lines_.push_back(std::move(l));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial.empty()) lines_.push_back(std::move(partial));
  eof_ = true;
  changed_.notify_all();
}

void Process::StopReading() {
  if (!reader_.joinable()) return;
  const char byte = 0;
  (void)!write(stop_[1], &byte, 1);
  reader_.join();
}

void Process::PauseOutput() {
  StopReading();
  paused_ = true;
}

void Process::ResumeOutput() {
  if (!paused_ || out_ < 0) return;
  paused_ = false;
  reader_ = std::thread([this] { ReadLoop(); });
}

void Process::CloseOutput() {
  StopReading();
  if (out_ >= 0) close(out_);
  out_ = -1;
  // The reader is joined by now, so partial_, which it uses without the lock, can be taken over.
  // Setting eof_ releases waiters that no reader would wake any more.
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  eof_ = true;
  changed_.notify_all();
}

std::optional<std::string> Process::WaitForLine(const std::function<bool(std::string_view)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // Kept across waits, so each line is matched once. `match` runs with mu_ held and must not call
  // Lines() or Output().
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (eof_) return std::nullopt;
    // Lines that came in just as time ran out still get their check in another round.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitForLine(std::string_view text,
                                                std::chrono::milliseconds timeout) {
  return WaitForLine([text](std::string_view line) { return line.find(text) != line.npos; },
                     timeout);
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Process::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A paused reader cannot set eof_, so waiting for it would only use up the timeout.
  if (paused_) return status_;
  std::unique_lock<std::mutex> lock(mu_);
  // The deadline is the one set at the start: exit and end of output share a single timeout.
  if (!changed_.wait_until(lock, deadline, [this] { return eof_; })) return std::nullopt;
  return status_;
}

}  // namespace testutil
