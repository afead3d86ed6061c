#include "pkg/testutil/clickhouse_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <sstream>
#include <utility>
#include <vector>

extern char** environ;

namespace testutil {

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv with `extra_env` added to the environment, standard input from `in_path`
// (/dev/null when empty) and standard output and error into the given files. Returns the
// exit status, or -1 when the program could not be started.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
        const std::string& in_path, const std::string& out_path, const std::string& err_path) {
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
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that kills the server when this process dies without stopping it (a crashed
// test): it waits on a pipe whose only writer is this process. Returns the pipe's write
// end (or -1) and the child's pid.
int StartWatchdog(int server_pid, int* watchdog_pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  const int max_fd = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536
                         ? 65536
                         : static_cast<int>(lim.rlim_cur);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Drop every inherited descriptor so that
    // sockets of the test do not stay open in this process.
    for (int fd = 0; fd < max_fd; ++fd) {
      if (fd != fds[0]) close(fd);
    }
    char c = 0;
    ssize_t n;
    do {
      n = read(fds[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) kill(server_pid, SIGKILL);
    _exit(0);
  }
  close(fds[0]);
  *watchdog_pid = pid;
  return fds[1];
}

// Tells the watchdog that the server is looked after and waits for it to exit.
void DismissWatchdog(int& fd, int& pid) {
  if (fd >= 0) {
    char c = 'q';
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

ClickHouseServer::ClickHouseServer(std::string timezone)
    : ClickHouseServer(std::move(timezone), std::string()) {}

ClickHouseServer::ClickHouseServer(std::string timezone, std::string users_xml)
    : timezone_(std::move(timezone)), users_xml_(std::move(users_xml)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cost-clickhouse-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  dir_ = buf.data();
  if (!users_xml_.empty()) {
    std::ofstream(dir_ + "/users.xml", std::ios::binary) << users_xml_;
  }
  Start();
}

ClickHouseServer::~ClickHouseServer() {
  if (running_) Stop();
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string ClickHouseServer::addr() const { return "127.0.0.1:" + std::to_string(tcp_port_); }

bool ClickHouseServer::Start() {
  if (running_) return true;
  if (dir_.empty()) return false;
  const std::string script = std::string(COST_TESTUTIL_SOURCE_DIR) + "/scripts/clickhouse-throwaway";
  std::vector<std::string> argv = {script, "start", dir_};
  if (!timezone_.empty()) argv.push_back(timezone_);
  std::vector<std::string> env;
  if (!users_xml_.empty()) env.push_back("CH_USERS_CONFIG=" + dir_ + "/users.xml");
  if (tcp_port_ != 0) {
    env.push_back("CH_TCP_PORT=" + std::to_string(tcp_port_));
    env.push_back("CH_HTTP_PORT=" + std::to_string(http_port_));
  }
  const std::string out = dir_ + "/start.out", err = dir_ + "/start.err";
  const int rc = Run(argv, env, "", out, err);
  if (rc != 0) {
    ADD_FAILURE() << "clickhouse-throwaway start failed (" << rc << "): " << ReadFile(err)
                  << ReadFile(out);
    return false;
  }
  tcp_port_ = std::atoi(ReadFile(dir_ + "/tcp_port").c_str());
  http_port_ = std::atoi(ReadFile(dir_ + "/http_port").c_str());
  pid_ = std::atoi(ReadFile(dir_ + "/pid").c_str());
  running_ = tcp_port_ > 0 && pid_ > 0;
  if (!running_) {
    ADD_FAILURE() << "clickhouse-throwaway start wrote no ports into " << dir_;
    return false;
  }
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  watchdog_fd_ = StartWatchdog(pid_, &watchdog_pid_);
  return true;
}

bool ClickHouseServer::Stop() {
  if (!running_) return true;
  const std::string script = std::string(COST_TESTUTIL_SOURCE_DIR) + "/scripts/clickhouse-throwaway";
  const int rc = Run({script, "stop", dir_}, {}, "", dir_ + "/stop.out", dir_ + "/stop.err");
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  running_ = false;
  pid_ = 0;
  if (rc != 0) {
    ADD_FAILURE() << "clickhouse-throwaway stop failed: " << ReadFile(dir_ + "/stop.err");
    return false;
  }
  return true;
}

bool ClickHouseServer::TryClient(std::string_view sql, std::string* out, std::string* error,
                                 std::string_view input) {
  static std::atomic<int> counter{0};
  const std::string base = dir_ + "/client" + std::to_string(++counter);
  std::string in_path;
  if (!input.empty()) {
    in_path = base + ".in";
    std::ofstream(in_path, std::ios::binary).write(input.data(), std::streamsize(input.size()));
  }
  const int rc = Run({"clickhouse-client", "--host", "127.0.0.1", "--port", std::to_string(tcp_port_),
                      "--allow_experimental_low_cardinality_type=1", "--multiquery", "-q",
                      std::string(sql)},
                     {}, in_path, base + ".out", base + ".err");
  std::string o = ReadFile(base + ".out"), e = ReadFile(base + ".err");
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

std::string ClickHouseServer::Client(std::string_view sql, std::string_view input) {
  std::string out, err;
  if (!TryClient(sql, &out, &err, input)) {
    ADD_FAILURE() << "clickhouse-client failed for: " << sql << "\n" << err;
    return "";
  }
  return out;
}

std::string UsersWithProfile(std::string_view user, std::string_view settings) {
  const auto entry = [](std::string_view name, std::string_view profile) {
    const std::string n(name);
    return "<" + n + "><password></password><networks><ip>::/0</ip></networks><profile>" +
           std::string(profile) + "</profile><quota>default</quota></" + n + ">";
  };
  return "<yandex><profiles><default></default><limited>" + std::string(settings) +
         "</limited></profiles><users>" + entry("default", "default") + entry(user, "limited") +
         "</users><quotas><default></default></quotas></yandex>\n";
}

std::string StoredFloat64Hex(double v) {
  unsigned char bytes[8];
  std::memcpy(bytes, &v, 8);
  int n = 8;
  while (n > 0 && bytes[n - 1] == 0) --n;
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * s.size());
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::vector<std::vector<std::string>> TsvRows(std::string_view tsv) {
  std::vector<std::vector<std::string>> rows;
  while (!tsv.empty()) {
    size_t end = tsv.find('\n');
    if (end == std::string_view::npos) end = tsv.size();
    std::string_view line = tsv.substr(0, end);
    tsv.remove_prefix(end == tsv.size() ? end : end + 1);
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (;;) {
      const size_t tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace testutil
