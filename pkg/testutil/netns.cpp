#include "pkg/testutil/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testutil {

namespace {

// Brings the namespace's loopback interface up (a new namespace has it down). "" or the error.
std::string LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
      error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
  }
  close(fd);
  return error;
}

}  // namespace

OwnNetwork::OwnNetwork() {
  former_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (former_ < 0) {
    error_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    not_permitted_ = errno == EPERM;
    error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
             (not_permitted_ ? " (a network namespace of its own needs root)" : "");
    close(former_);
    former_ = -1;
    return;
  }
  error_ = LoopbackUp();
  ok_ = error_.empty();
}

OwnNetwork::~OwnNetwork() {
  if (former_ < 0) return;
  // Back to where the thread was; should that fail, the thread stays in a namespace that
  // reaches nothing else, which the next test would show at once.
  setns(former_, CLONE_NEWNET);
  close(former_);
}

}  // namespace testutil
