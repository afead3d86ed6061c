/*
 * Gives tests loopback TCP sockets and port numbers. FreePort parks a PortLease in a static list
 * and hands out only its number, while LoopbackListener binds to port 0 and asks the kernel what
 * it got. A failed step in the listener's constructor leaves fd_ at -1, which ok() reports and the
 * other methods check before using the socket.
 */
#include "pkg/testutil/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/testutil/ports.h"

namespace testutil {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int FreePort() {
  // Held until the process ends: tests use the number for as long as they run.
  static std::mutex mu;
  static std::vector<PortLease> leases;
  PortLease lease;
  // Read before the move below, which resets the lease's port to 0.
  const int port = lease.port();
  if (port == 0) return -1;
  const std::lock_guard lock(mu);
  leases.push_back(std::move(lease));
  return port;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

LoopbackListener::LoopbackListener(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname then overwrites the address with the chosen port,
  // which is still in network byte order.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

std::string LoopbackListener::addr() const { return "127.0.0.1:" + std::to_string(port_); }

int LoopbackListener::Accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Covers a timeout (0), a poll error (negative) and a wake-up without a connection to take.
  if (ready <= 0 || (p.revents & POLLIN) == 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::Shutdown() {
  // The descriptor stays open until the destructor, so its number cannot be reused by another file
  // while an Accept is still waiting on it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace testutil
