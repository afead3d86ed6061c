// Test support: a child process with an edited environment and its standard output on a
// pipe. Used by the logger's and the application helpers' tests, which need a fresh process
// for every LOG_LEVEL, signal and exit case.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace logger::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> set;  // variables to set
    std::vector<std::string> unset;                        // variables to remove
  };

  ChildProcess(const std::string& path, const std::vector<std::string>& args, Options options = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view name = kv.substr(0, kv.find('='));
      bool drop = false;
      for (const auto& u : options.unset) drop = drop || name == u;
      for (const auto& s : options.set) drop = drop || name == s.first;
      if (!drop) env.emplace_back(kv);
    }
    for (const auto& [k, v] : options.set) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      error_ = std::strerror(rc);
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int pid() const { return pid_; }

  // Reads standard output until `marker` has been seen or the child closed it.
  bool ReadUntil(std::string_view marker) {
    while (output_.find(marker) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }

  // Closes our end of the pipe: the child's later writes fail.
  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Reads the rest of standard output and waits for the child; returns its wait status.
  int Wait() {
    while (readSome()) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return status;
  }

  const std::string& output() const { return output_; }

  // The output split at line feeds (the last, unterminated piece included when not empty).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output_.size()) {
      std::size_t nl = output_.find('\n', start);
      if (nl == std::string::npos) nl = output_.size();
      lines.push_back(output_.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  bool readSome() {
    if (out_ < 0) return false;
    char buf[65536];
    ssize_t n;
    do {
      n = read(out_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string output_;
  std::string error_;
};

// Whether a wait status says "exited normally with `code`".
inline bool ExitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace logger::testing
