#include "pkg/testutil/clickhouse_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace testutil {

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ScriptPath() {
  return std::string(COST_TESTUTIL_SOURCE_DIR) + "/scripts/clickhouse-cluster";
}

// Runs argv with standard input from `in_path` (/dev/null when empty) and standard output
// and error into files. The exit status, or -1 when it could not run.
int RunTo(const std::vector<std::string>& argv, const std::string& in_path,
          const std::string& out_path, const std::string& err_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.empty() ? "/dev/null" : in_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script's "key=value" lines.
std::map<std::string, std::string> ParseKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A child that runs "clickhouse-cluster stop DIR" when this process dies without stopping
// the cluster (a crashed test): it waits on a pipe whose only writer is this process, and
// the script finds the members by their pid files, restarted ones included. Returns the
// pipe's write end (or -1) and the child's pid.
int StartWatchdog(const std::string& dir, int* watchdog_pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made before the fork: after it only async-signal-safe
  // calls are allowed.
  const std::string script = ScriptPath();
  const char* argv[] = {"/bin/bash", script.c_str(), "stop", dir.c_str(), nullptr};
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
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
    // Drop inherited descriptors so that the test's sockets do not stay open here.
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != fds[0]) close(fd);
    }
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
    if (n <= 0) execve(argv[0], const_cast<char* const*>(argv), environ);
    _exit(0);
  }
  close(fds[0]);
  *watchdog_pid = pid;
  return fds[1];
}

void DismissWatchdog(int& fd, int& pid) {
  if (fd >= 0) {
    const char c = 'q';
    (void)!write(fd, &c, 1);
    close(fd);
    fd = -1;
  }
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
  }
}

}  // namespace

std::string ClickHouseCluster::Node(int node) { return "node" + std::to_string(node + 1); }

ClickHouseCluster::ClickHouseCluster(std::string timezone) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cost-cluster-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  dir_ = buf.data();
  // Armed before the start: a start that fails half-way is cleaned up as well.
  watchdog_fd_ = StartWatchdog(dir_, &watchdog_pid_);

  std::vector<std::string> args = {"start", dir_};
  if (!timezone.empty()) args.push_back(timezone);
  std::string out;
  if (!Script(args, &out)) return;
  auto keys = ParseKeys(out);
  name_ = keys["cluster"];
  zookeeper_port_ = std::atoi(keys["zookeeper_port"].c_str());
  for (int i = 0; i < kNodes; ++i) {
    const std::string m = Node(i);
    nodes_.push_back(NodePorts{std::atoi(keys[m + "_tcp_port"].c_str()),
                               std::atoi(keys[m + "_http_port"].c_str()),
                               std::atoi(keys[m + "_shard"].c_str())});
    if (nodes_.back().tcp_port <= 0) {
      ADD_FAILURE() << "clickhouse-cluster start printed no port for " << m << ":\n" << out;
      return;
    }
  }
  started_ = !name_.empty() && zookeeper_port_ > 0;
  if (!started_) ADD_FAILURE() << "clickhouse-cluster start printed:\n" << out;
}

ClickHouseCluster::~ClickHouseCluster() {
  if (!dir_.empty()) {
    std::string out;
    Script({"stop", dir_}, &out);
  }
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string ClickHouseCluster::addr(int node) const {
  return "127.0.0.1:" + std::to_string(tcp_port(node));
}

bool ClickHouseCluster::Script(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {ScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string o = dir_ + "/script.out", e = dir_ + "/script.err";
  const int rc = RunTo(argv, "", o, e);
  *out = ReadAll(o);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "clickhouse-cluster" << cmd << " failed (" << rc << "): " << ReadAll(e)
                  << *out;
    return false;
  }
  return true;
}

bool ClickHouseCluster::Kill(std::string_view member) {
  std::string out;
  return Script({"kill", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::Stop(std::string_view member) {
  std::string out;
  return Script({"stop", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::Start(std::string_view member) {
  std::string out;
  return Script({"start", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::TryClient(int node, std::string_view sql, std::string* out,
                                  std::string* error, std::string_view input) {
  static std::atomic<int> counter{0};
  const std::string base = dir_ + "/client" + std::to_string(++counter);
  std::string in_path;
  if (!input.empty()) {
    in_path = base + ".in";
    std::ofstream(in_path, std::ios::binary).write(input.data(), std::streamsize(input.size()));
  }
  const int rc = RunTo({"clickhouse-client", "--host", "127.0.0.1", "--port",
                        std::to_string(tcp_port(node)), "--multiquery", "-q", std::string(sql)},
                       in_path, base + ".out", base + ".err");
  std::string o = ReadAll(base + ".out"), e = ReadAll(base + ".err");
  std::error_code ec;
  fs::remove(base + ".out", ec);
  fs::remove(base + ".err", ec);
  if (!in_path.empty()) fs::remove(in_path, ec);
  if (out) *out = std::move(o);
  if (rc != 0) {
    if (error) *error = e.empty() ? "clickhouse-client exited with " + std::to_string(rc) : e;
    return false;
  }
  return true;
}

std::string ClickHouseCluster::Client(int node, std::string_view sql, std::string_view input) {
  std::string out, err;
  if (!TryClient(node, sql, &out, &err, input)) {
    ADD_FAILURE() << "clickhouse-client (" << Node(node) << ") failed for: " << sql << "\n"
                  << err;
    return "";
  }
  return out;
}

}  // namespace testutil
