// Ports for the servers that tests start, which no other process takes while the test
// needs them.
//
//   testutil::PortLease tcp;                    // reserved until `tcp` goes away
//   ASSERT_NE(tcp.port(), 0);
//   ... start a server on tcp.port(), stop it, start it again on the same port ...
//
// A port the kernel hands out (bind to port 0) comes from its ephemeral range, where every
// outgoing connection of every process also takes its local port: a server stopped and
// started again on its port may find it taken in between. Leases come from below that
// range instead (TestPortRange), and each is held by an flock on a file of its own in
// kLockDir for the lease's life, so two test processes of any user never get the same port
// and a port frees itself when its holder dies, however it dies. A port is leased only when
// it can also be bound at that moment, so one that a server outside the tests listens on is
// passed over.
//
// pkg/testutil/ports.py does the same for Python tests and shell scripts, on the same files.
#pragma once

#include <optional>
#include <string>

namespace testutil {

// The folder of the lock files, one per port ("/tmp/cost-test-ports/20001"). It is fixed
// (not under TMPDIR) so that every test process on the machine sees the same locks.
inline constexpr char kLockDir[] = "/tmp/cost-test-ports";

// The ports leases come from, first..last: the 16384 ports below the kernel's ephemeral
// range (/proc/sys/net/ipv4/ip_local_port_range) and above 1024, or the ports above that
// range when there is less room below it than above. Ports the kernel reserves
// (ip_local_reserved_ports) are passed over.
struct PortRange {
  int first = 0;
  int last = 0;
};
PortRange TestPortRange();

// One TCP port reserved for this process until the lease goes away (or the process ends).
// Move-only.
class PortLease {
 public:
  // Leases the next free port of TestPortRange. Each process starts at a place of its own
  // in the range, from its pid, and walks on from its last lease. When the whole range is
  // taken, port() is 0 and a test failure is reported.
  PortLease();
  ~PortLease();
  PortLease(PortLease&& other) noexcept;
  PortLease& operator=(PortLease&& other) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  int port() const { return port_; }

  // A lease of `port` itself, if nobody holds one and it can be bound now.
  static std::optional<PortLease> Take(int port);

  // The first port that can be leased, walking the range up from `first` (wrapping at its
  // end); nothing when the range is taken.
  static std::optional<PortLease> From(int first);

 private:
  PortLease(int port, int fd) : port_(port), fd_(fd) {}
  void Release();

  int port_ = 0;
  int fd_ = -1;
};

}  // namespace testutil
