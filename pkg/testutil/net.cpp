/*
 * Finds free TCP ports and opens loopback sockets, all of them close-on-exec so that programs the
 * tests start do not inherit them. Binding to port 0 makes the kernel choose a port, and
 * getsockname then tells which one it was. Failures come back as -1, or as a listener whose ok()
 * is false.
 */
#include "pkg/testutil/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
  // An IPv6 socket that also takes IPv4 finds a port free on both, as the service binds it.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    // The socket never listens or connects, so closing it leaves nothing holding the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      close(fd);
      return ntohs(addr.sin6_port);
    }
    close(fd);
  }
  // Reached when there is no IPv6 socket or it could not be bound; the IPv4 wildcard address is
  // tried instead.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return;
  }
  // Set only once bind, getsockname and listen have all succeeded, so ok() also means that port_
  // is valid.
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
  // Besides a timeout, this turns away an error or hang-up reported without a connection to take.
  if (ready <= 0 || (p.revents & POLLIN) == 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::Shutdown() {
  // The descriptor stays open until the destructor, so its number cannot be reused while another
  // thread is still in Accept.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace testutil
