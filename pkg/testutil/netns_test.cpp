// A thread's own network namespace, on real sockets: a listener of the machine is not seen
// in it and its port is free there, the loopback inside carries connections, and the thread
// is back on the machine's network once the object has gone.
#include "pkg/testutil/netns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testutil/net.h"
#include "pkg/testutil/ports.h"

namespace testutil {
namespace {

// A socket listening on 127.0.0.1:`port`, or -1.
int ListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST(OwnNetworkTest, HoldsNothingOfTheMachineAndIsLeftBehindOnExit) {
  LoopbackListener machine;  // a port someone holds on the machine
  ASSERT_TRUE(machine.ok());
  PortLease inside_port;
  ASSERT_NE(inside_port.port(), 0);
  int inside = -1;
  {
    OwnNetwork net;
    if (net.not_permitted()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.ok()) << net.error();
    EXPECT_LT(ConnectLoopback(machine.port()), 0) << "the machine's listener is reachable";
    const int same = ListenOn(machine.port());
    EXPECT_GE(same, 0) << "the machine's port is taken in the namespace";
    if (same >= 0) close(same);
    inside = ListenOn(inside_port.port());
    ASSERT_GE(inside, 0);
    const int client = ConnectLoopback(inside_port.port());
    EXPECT_GE(client, 0) << "the loopback inside carries no connection";
    if (client >= 0) close(client);
  }
  // Back on the machine: its listener answers, the namespace's does not.
  const int client = ConnectLoopback(machine.port());
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
  EXPECT_LT(ConnectLoopback(inside_port.port()), 0);
  close(inside);
}

}  // namespace
}  // namespace testutil
