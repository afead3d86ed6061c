// The port leases that every server of the tests runs on, across real processes: pickers
// that start at the same port (C++ ones and the Python one of ports.py) never share one, a
// lease dies with its holder however it ends, a port someone listens on is passed over, and
// every pick lies outside the kernel's ephemeral range.
#include "pkg/testutil/ports.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/testutil/process.h"

namespace testutil {
namespace {

const std::string kPortsPy = std::string(COST_TESTUTIL_SOURCE_DIR) + "/pkg/testutil/ports.py";

// A child process that leases `count` ports walking up from `first`, writes them to a pipe
// and holds them until the pipe back from the parent closes.
class Holder {
 public:
  Holder(int first, int count) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Nothing of the parent's but its own two pipe ends: an earlier holder's pipe kept open
      // here would keep that holder from seeing its release.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != up[1] && fd != down[0]) close(fd);
      }
      std::vector<PortLease> held;
      std::string out;
      for (int i = 0; i < count; ++i) {
        std::optional<PortLease> lease = PortLease::From(first);
        if (!lease) break;
        out += std::to_string(lease->port()) + "\n";
        held.push_back(std::move(*lease));
      }
      (void)!write(up[1], out.data(), out.size());
      close(up[1]);
      char c;
      while (read(down[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  ~Holder() {
    Release();
    if (up_ >= 0) close(up_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // The ports the child leased (once it has leased them all).
  std::vector<int> Ports() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(up_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, n);
    }
    std::vector<int> ports;
    std::istringstream in(text);
    for (int p; in >> p;) ports.push_back(p);
    return ports;
  }
  void Release() {
    if (down_ >= 0) close(down_);
    down_ = -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int up_ = -1;
  int down_ = -1;
};

// The first port from `eighth` eighths into the range that nobody holds or listens on, as a
// start that every picker of a test shares. The tests start in places of their own, since
// CTest runs them side by side.
int SharedStart(int eighth) {
  const PortRange range = TestPortRange();
  std::optional<PortLease> probe =
      PortLease::From(range.first + (range.last - range.first) / 8 * eighth);
  return probe ? probe->port() : 0;
}

TEST(PortLeaseTest, PickersStartingAtTheSamePortNeverShareOne) {
  constexpr int kHolders = 4;
  constexpr int kEach = 16;
  const int start = SharedStart(4);
  ASSERT_NE(start, 0);

  // ports.py holds its ports while the C++ pickers pick, from the same start.
  Process python("/usr/bin/env", {{"PATH", "/usr/bin:/bin"}},
                 {"python3", kPortsPy, "exec", "P=" + std::to_string(kEach), "--from",
                  std::to_string(start), "--", "sh", "-c", "echo \"ports $P\"; exec sleep 600"});
  ASSERT_TRUE(python.started()) << python.error();
  std::optional<std::string> line = python.WaitForLine("ports ");
  ASSERT_TRUE(line) << python.Output();
  std::vector<int> python_ports;
  std::istringstream in(line->substr(6));
  for (int p; in >> p;) python_ports.push_back(p);
  ASSERT_EQ(python_ports.size(), static_cast<size_t>(kEach)) << *line;

  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < kHolders; ++i) holders.push_back(std::make_unique<Holder>(start, kEach));
  std::multiset<int> all(python_ports.begin(), python_ports.end());
  for (auto& h : holders) {
    const std::vector<int> ports = h->Ports();
    EXPECT_EQ(ports.size(), static_cast<size_t>(kEach));
    all.insert(ports.begin(), ports.end());
  }
  for (int p : all) EXPECT_EQ(all.count(p), 1u) << "port " << p << " leased twice";
  EXPECT_EQ(all.size(), static_cast<size_t>((kHolders + 1) * kEach));

  // And Python, picking from the same start while C++ holders hold theirs, gets none of
  // theirs either.
  std::set<int> held(all.begin(), all.end());
  Process late("/usr/bin/env", {{"PATH", "/usr/bin:/bin"}},
               {"python3", kPortsPy, "exec", "Q=8", "--from", std::to_string(start), "--", "sh",
                "-c", "echo \"ports $Q\""});
  ASSERT_TRUE(late.started()) << late.error();
  line = late.WaitForLine("ports ");
  ASSERT_TRUE(line) << late.Output();
  std::istringstream late_in(line->substr(6));
  int late_count = 0;
  for (int p; late_in >> p; ++late_count) EXPECT_EQ(held.count(p), 0u) << "port " << p;
  EXPECT_EQ(late_count, 8);
}

// Another test process may lease the port in the moment between its holder's end and the
// check (it is free then, as it should be): each case has three tries, in places of their
// own, and one port that is free again is enough.
TEST(PortLeaseTest, APortIsFreeAgainOnceItsHolderIsGoneHoweverItEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder let go");
    std::vector<int> stayed_taken;
    for (int eighth : {2, 5, 7}) {
      const int start = SharedStart(eighth);
      ASSERT_NE(start, 0);
      auto holder = std::make_unique<Holder>(start, 1);
      const std::vector<int> ports = holder->Ports();
      ASSERT_EQ(ports.size(), 1u);
      const int port = ports[0];
      EXPECT_FALSE(PortLease::Take(port)) << "a held port was leased again";
      if (killed) {
        holder->Kill();
      } else {
        holder.reset();  // lets go and waits for the child's exit
      }
      if (PortLease::Take(port)) break;
      stayed_taken.push_back(port);
    }
    EXPECT_LT(stayed_taken.size(), 3u) << "ports stayed taken after their holders ended";
  }
}

TEST(PortLeaseTest, APortSomeoneListensOnIsPassedOverAndALeaseCanBeBound) {
  std::optional<PortLease> lease = PortLease::From(SharedStart(6));
  ASSERT_TRUE(lease);
  const int port = lease->port();
  // The holder can bind its port; someone else listening on it (here: the holder itself, its
  // lease then given up) keeps it from every picker.
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int zero = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  *lease = PortLease();  // the next port of this process; `port` is only listened on now
  EXPECT_FALSE(PortLease::Take(port));
  std::optional<PortLease> next = PortLease::From(port);
  ASSERT_TRUE(next);
  EXPECT_NE(next->port(), port);
  close(fd);
}

TEST(PortLeaseTest, PicksLieBelowTheEphemeralRangeAndAbovePrivilegedPorts) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(low, 0);
  ASSERT_GE(high, low);
  std::vector<PortLease> leases(64);
  std::set<int> seen;
  for (const PortLease& l : leases) {
    SCOPED_TRACE(l.port());
    EXPECT_TRUE(l.port() > 1024 && (l.port() < low || l.port() > high))
        << "ephemeral range " << low << "-" << high;
    EXPECT_TRUE(seen.insert(l.port()).second) << "leased twice in one process";
  }
}

}  // namespace
}  // namespace testutil
