/*
 * Runs the service binary as a child process and observes it from outside, through its log lines,
 * its ports and /proc. A Service fixes its ports before the process starts, so the tests know them
 * in advance. Ready then waits for the log line, the API listener and the health listener in turn,
 * and after it Do can send requests, each on a new connection. WaitWatchingSockets and
 * StoreStandIn serve the opposite case, showing whether a process opened a socket or dialled a
 * store.
 */
#include "services/cost/e2e/service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "pkg/testutil/net.h"
#include "pkg/text/hostport.h"

namespace e2e {

namespace {

// The result points into `env` and is valid only as long as that entry is; if a name occurs twice,
// the first entry wins.
const std::string* Find(const testutil::Env& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return &v;
  }
  return nullptr;
}

// `env` with PORT and HEALTHCHECK_PORT added where it lacks them.
testutil::Env WithPorts(testutil::Env env) {
  for (const char* name : {"PORT", "HEALTHCHECK_PORT"}) {
    if (Find(env, name) == nullptr) env.push_back({name, std::to_string(testutil::FreePort())});
  }
  return env;
}

int PortOf(const testutil::Env& env, std::string_view name) {
  const std::string* port = Find(env, name);
  return port == nullptr ? 0 : text::ParsePort(*port).value_or(0);
}

}  // namespace

std::string Request(std::string_view method, std::string_view target, std::string_view extra) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  out.append(extra).append("\r\n");
  return out;
}

bool WaitListening(int port, testutil::Process& service) {
  for (int i = 0; i < 3000; ++i) {
    testutil::HttpClient c(port);
    if (c.ok()) return true;
    // Wait doubles as the pause between tries: 3000 tries of 10 ms make the 30 s.
    if (service.Wait(std::chrono::milliseconds(10))) return false;  // it ended instead
  }
  return false;
}

std::function<bool(std::string_view)> LogLine(std::string level, std::string message) {
  // Only the two ends are compared, so other fields may stand between them: LogLine("info", "up")
  // matches {"level":"info","port":1,"message":"up"}. Both texts go in unescaped, so a quote in a
  // message must be passed as the log writes it.
  return [head = "{\"level\":\"" + level + "\"", tail = ",\"message\":\"" + message + "\"}"](
             std::string_view line) { return line.starts_with(head) && line.ends_with(tail); };
}

int IndexOf(const std::vector<std::string>& lines,
            const std::function<bool(std::string_view)>& match) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The sockets among the open files of /proc/`pid`/fd, as their link texts ("socket:[N]").
std::set<std::string> SocketsOf(const std::string& pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  // With `ec`, a process whose directory cannot be opened gives an empty set.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_error;
    // A descriptor may be closed between the listing and this read; it is then skipped.
    const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
    if (!link_error && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

}  // namespace

GaveUp WaitWatchingSockets(testutil::Process& process) {
  // Until it has run its program, the child still holds this process's descriptors.
  const std::set<std::string> ours = SocketsOf("self");
  GaveUp ended;
  const std::string pid = std::to_string(process.pid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(ended.status = process.Wait(std::chrono::milliseconds(1))) &&
         std::chrono::steady_clock::now() < deadline) {
    // Sticks once set, so a socket closed again before the process ends still counts.
    for (const std::string& socket : SocketsOf(pid)) ended.had_socket |= !ours.contains(socket);
  }
  return ended;
}

StoreStandIn::StoreStandIn() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is 0, so the kernel picks a free one and getsockname reads it back. If a call
  // fails, port_ stays 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
}

StoreStandIn::~StoreStandIn() { ::close(fd_); }

bool StoreStandIn::Dialled() const {
  bool dialled = false;
  // Emptying the backlog is what limits the next call to newer connections. The socket is
  // non-blocking, so accept fails instead of waiting once none is left.
  for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
    ::close(c);
    dialled = true;
  }
  return dialled;
}

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The zeroed address means every interface, so a listener on loopback alone also makes this bind
  // fail.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Members are initialised in the order the class declares them, so env_ must stay ahead of the
// ports and process_, which are built from it.
Service::Service(testutil::Env env)
    : env_(WithPorts(std::move(env))),
      port_(PortOf(env_, "PORT")),
      health_port_(PortOf(env_, "HEALTHCHECK_PORT")),
      process_(COST_EXECUTABLE, env_) {
  EXPECT_TRUE(process_.started()) << process_.error();
}

bool Service::Ready() {
  if (!process_.started()) return false;
  // Presence alone decides: even an empty TLS_CERT_FILE selects the https line.
  const char* listening = Find(env_, "TLS_CERT_FILE") != nullptr ? kListeningHttps : kListening;
  if (!process_.WaitForLine(listening + std::to_string(port_))) {
    ADD_FAILURE() << "no listening line for port " << port_;
    return false;
  }
  if (!WaitListening(port_, process_)) {
    ADD_FAILURE() << "the service does not listen on " << port_;
    return false;
  }
  // The health listener starts on an I/O thread of its own and may come up a moment after
  // the API's.
  if (health_port_ > 0 && !WaitListening(health_port_, process_)) {
    ADD_FAILURE() << "the service does not listen on its health port " << health_port_;
    return false;
  }
  return true;
}

testutil::HttpResponse Service::Do(std::string_view method, std::string_view target) {
  std::optional<testutil::HttpClient> c;
  if (https_ca_.empty()) {
    c.emplace(port_);
  } else {
    c.emplace(port_, testutil::TlsClient{.ca_file = https_ca_});
  }
  EXPECT_TRUE(c->ok()) << c->error();
  // An answer to HEAD may state a Content-Length with no body behind it, hence the flag.
  std::optional<testutil::HttpResponse> res =
      c->RoundTrip(Request(method, target, headers_), method == "HEAD");
  EXPECT_TRUE(res.has_value()) << method << " " << target << ": " << c->error();
  return res.value_or(testutil::HttpResponse{});
}

std::optional<std::string> Service::LogLineAfter(std::size_t mark,
                                                 const std::string& pattern) const {
  const std::regex re(pattern);
  for (int i = 0; i < 1000; ++i) {
    const std::vector<std::string> lines = Lines();
    // Every round reads the log afresh and starts at `mark` again; with a mark of 5 the sixth line
    // is the first one tried.
    for (size_t j = mark; j < lines.size(); ++j) {
      if (std::regex_match(lines[j], re)) return lines[j];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace e2e
