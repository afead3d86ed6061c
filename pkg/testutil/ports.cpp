#include "pkg/testutil/ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace testutil {

namespace {

constexpr int kRangeSize = 16384;

struct Interval {
  int first;
  int last;
};

// "a-b,c" as /proc/sys/net/ipv4/ip_local_reserved_ports writes it.
std::vector<Interval> ReadReservedPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_reserved_ports");
  std::vector<Interval> out;
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = 0, last = 0;
    char dash = 0;
    std::istringstream is(item);
    if (!(is >> first)) continue;
    if (is >> dash >> last && dash == '-') {
      out.push_back({first, last});
    } else {
      out.push_back({first, first});
    }
  }
  return out;
}

bool Reserved(int port) {
  static const std::vector<Interval> kReserved = ReadReservedPorts();
  return std::any_of(kReserved.begin(), kReserved.end(),
                     [port](const Interval& r) { return port >= r.first && port <= r.last; });
}

// Whether a listener could bind `port` on every interface just now, as the service and the
// store servers bind theirs. No SO_REUSEADDR: a port that connections of an earlier holder
// still keep in TIME_WAIT is passed over too.
bool Bindable(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int zero = 0;  // both families on one socket
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The lock file's descriptor, holding its flock; -1 when another process holds it.
int Lock(int port) {
  // The folder is shared by every user's tests: anyone may add files, and the sticky bit
  // keeps each file to its owner. Any open mode can take an flock, so a file made by
  // another user is opened for reading.
  if (mkdir(kLockDir, 01777) == 0) chmod(kLockDir, 01777);
  const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Where the next lease of this process starts looking.
std::atomic<int> next_port{0};

PortRange ReadPortRange() {
  int low = 32768, high = 60999;  // the kernel's default, should the file be unreadable
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const int below = low - 1 - 1024;  // 1025 .. low - 1
  const int above = 65535 - high;    // high + 1 .. 65535
  if (below >= std::min(kRangeSize, above)) {
    return {std::max(1025, low - kRangeSize), low - 1};
  }
  return {high + 1, std::min(65535, high + kRangeSize)};
}

}  // namespace

PortRange TestPortRange() {
  static const PortRange kRange = ReadPortRange();
  return kRange;
}

PortLease::~PortLease() { Release(); }

PortLease::PortLease(PortLease&& other) noexcept
    : port_(std::exchange(other.port_, 0)), fd_(std::exchange(other.fd_, -1)) {}

PortLease& PortLease::operator=(PortLease&& other) noexcept {
  if (this != &other) {
    Release();
    port_ = std::exchange(other.port_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PortLease::Release() {
  // The file stays: removing it would let a process that has it open lock a file that a
  // third one can no longer see, and both would hold the port.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  port_ = 0;
}

std::optional<PortLease> PortLease::Take(int port) {
  const PortRange range = TestPortRange();
  if (port < range.first || port > range.last || Reserved(port)) return std::nullopt;
  const int fd = Lock(port);
  if (fd < 0) return std::nullopt;
  // Checked while the lock is held, so that no other test can bind it in between.
  if (!Bindable(port)) {
    close(fd);
    return std::nullopt;
  }
  return PortLease(port, fd);
}

std::optional<PortLease> PortLease::From(int first) {
  const PortRange range = TestPortRange();
  const int size = range.last - range.first + 1;
  if (size <= 0) return std::nullopt;
  const int start = std::clamp(first, range.first, range.last) - range.first;
  for (int i = 0; i < size; ++i) {
    const int port = range.first + (start + i) % size;
    if (std::optional<PortLease> lease = Take(port)) return lease;
  }
  return std::nullopt;
}

PortLease::PortLease() {
  const PortRange range = TestPortRange();
  const int size = range.last - range.first + 1;
  int start = next_port.load();
  if (start == 0 && size > 0) {
    // Blocks of 64 ports apart, so that processes started together rarely try the same
    // ports first.
    start = range.first + static_cast<int>((static_cast<long>(getpid()) * 64) % size);
  }
  std::optional<PortLease> lease = From(start);
  if (!lease) {
    ADD_FAILURE() << "no port of " << range.first << ".." << range.last << " is free (leases in "
                  << kLockDir << ")";
    return;
  }
  next_port.store(lease->port() + 1 > range.last ? range.first : lease->port() + 1);
  *this = std::move(*lease);
}

}  // namespace testutil
