/*
 * Helpers for tests that run servers: temporary folders, scripts and clickhouse-client runs with
 * their output in files, and watchdogs that clean up when the test process dies. The runs go
 * through RunToFiles, whose result is an exit status or -1. A watchdog is a forked child blocked
 * on a pipe whose write end the test process holds: end of file means that process is gone and the
 * watchdog acts, while a byte from DismissWatchdog makes it exit quietly. The caller therefore has
 * to keep the returned descriptor open for as long as it wants the protection.
 */
#include "pkg/testutil/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace testutil::internal {

namespace {

namespace fs = std::filesystem;

// `kill_pid` > 0: the watchdog kills it; otherwise it runs `argv`.
int StartWatchdog(int kill_pid, const std::vector<std::string>& argv, int* watchdog_pid) {
  int fds[2];
  // Close-on-exec keeps programs the test starts from inheriting the write end; one that outlived
  // the test would hold back the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made before the fork: after it only async-signal-safe
  // calls are allowed.
  std::vector<char*> args;
  // The pointers refer to the caller's strings and stay valid in the child, whose memory is a
  // copy.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Bounds the fallback loop below, which makes one call per descriptor. A limit of 1024 closes up
  // to 1023.
  const int max_fd = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536
                         ? 65536
                         : static_cast<int>(lim.rlim_cur);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // Through the system call itself: the sanitizers' close() would check each descriptor
    // against the parent's other threads, which made some of them, and report a race.
    auto close_from_to = [](unsigned first, unsigned last) {
      if (first > last) return;
      // Kernels without close_range return an error here, and the loop takes over.
      if (syscall(SYS_close_range, first, last, 0) == 0) return;
      for (unsigned fd = first; fd <= last; ++fd) syscall(SYS_close, fd);
    };
    // Only the read end is kept. The child's own copy of the write end must go, or its read would
    // not end when the parent dies. With keep at 3 the first range is 3 to 2, which the lambda
    // skips.
    const unsigned keep = static_cast<unsigned>(fds[0]);
    close_from_to(3, keep - 1);
    close_from_to(keep + 1, static_cast<unsigned>(max_fd - 1));
    // Otherwise the watchdog would hold the test's output open, and whoever reads that through a
    // pipe would wait for the watchdog as well.
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    char c = 0;
    ssize_t n;
    do {
      n = read(fds[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    // One byte read means dismissed; 0 means every write end is closed.
    if (n <= 0) {
      if (kill_pid > 0) {
        kill(kill_pid, SIGKILL);
      } else if (args[0] != nullptr) {
        // execve does no PATH search, so argv[0] has to be a path. On success it does not return,
        // and the command takes over the watchdog's process.
        execve(args[0], args.data(), environ);
      }
    }
    // Not _exit(): under ThreadSanitizer that checks the threads the parent had at the fork
    // (some finished, not yet joined) and reports them as leaked.
    syscall(SYS_exit_group, 0);
  }
  close(fds[0]);
  *watchdog_pid = pid;
  return fds[1];
}

}  // namespace

std::string MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return "";
  }
  return buf.data();
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunToFiles(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::string& in_path, const std::string& out_path,
               const std::string& err_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.empty() ? "/dev/null" : in_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // Unlike the watchdog's execve, this looks a bare name up on PATH, which RunClient relies on.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ScriptPath(std::string_view script) {
  return std::string(COST_TESTUTIL_SOURCE_DIR) + "/scripts/" + std::string(script);
}

bool RunScript(std::string_view script, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::string& dir,
               std::string* out) {
  std::vector<std::string> argv = {ScriptPath(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The first argument names the output files: "start" gives start.out and start.err in `dir`.
  // They are left there, and a later run with the same first argument overwrites them.
  const std::string base = dir + "/" + (args.empty() ? std::string("script") : args[0]);
  const int rc = RunToFiles(argv, extra_env, "", base + ".out", base + ".err");
  *out = ReadFile(base + ".out");
  if (rc != 0) {
    std::string cmd(script);
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << cmd << " failed (" << rc << "): " << ReadFile(base + ".err") << *out;
    return false;
  }
  return true;
}

bool RunClient(const std::string& dir, int port, const std::vector<std::string>& options,
               std::string_view sql, std::string* out, std::string* error, std::string_view input) {
  // Gives each call in this process its own file names, so that calls from several threads can
  // share `dir`.
  static std::atomic<int> counter{0};
  const std::string base = dir + "/client" + std::to_string(++counter);
  std::string in_path;
  if (!input.empty()) {
    in_path = base + ".in";
    std::ofstream(in_path, std::ios::binary).write(input.data(), std::streamsize(input.size()));
  }
  std::vector<std::string> argv = {"clickhouse-client", "--host", "127.0.0.1", "--port",
                                   std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--multiquery", "-q", std::string(sql)});
  const int rc = RunToFiles(argv, {}, in_path, base + ".out", base + ".err");
  std::string o = ReadFile(base + ".out"), e = ReadFile(base + ".err");
  std::error_code ec;
  fs::remove(base + ".out", ec);
  fs::remove(base + ".err", ec);
  if (!in_path.empty()) fs::remove(in_path, ec);
  // Filled on failure too, with whatever the client printed before it; `error` is touched only on
  // failure.
  if (out) *out = std::move(o);
  if (rc != 0) {
    if (error) *error = e.empty() ? "clickhouse-client exited with " + std::to_string(rc) : e;
    return false;
  }
  return true;
}

int StartKillWatchdog(int pid, int* watchdog_pid) {
  // Zero is also how StartWatchdog is told to run argv instead, so it must not get through from
  // here.
  if (pid <= 0) return -1;
  return StartWatchdog(pid, {}, watchdog_pid);
}

int StartRunWatchdog(const std::vector<std::string>& argv, int* watchdog_pid) {
  if (argv.empty()) return -1;
  return StartWatchdog(0, argv, watchdog_pid);
}

void DismissWatchdog(int& fd, int& pid) {
  if (fd >= 0) {
    // The byte has to go out before the close: a close alone looks like the death of this process
    // and would set the watchdog off.
    const char c = 'q';
    (void)!write(fd, &c, 1);
    close(fd);
    fd = -1;
  }
  if (pid > 0) {
    // Reaps the watchdog so that no zombie is left. With fd and pid reset, a second call does
    // nothing.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
  }
}

}  // namespace testutil::internal
