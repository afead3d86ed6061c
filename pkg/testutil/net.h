// Loopback sockets for tests: ports for their servers, and listeners on a port the kernel
// picks.
//
//   testutil::LoopbackListener listener;
//   ASSERT_TRUE(listener.ok());
//   ... point a client at listener.port() ...
//   const int fd = listener.Accept();  // -1 when nobody came in time
#pragma once

#include <chrono>
#include <string>

namespace testutil {

// A TCP port that is free on every interface and stays reserved for this process until it
// ends (a PortLease, pkg/testutil/ports.h): a server of the test may stop and start again
// on it, and a closed port stays closed. -1 (and a test failure) when none is left.
int FreePort();

// Connects to 127.0.0.1:`port`; the socket (blocking, close-on-exec), or -1.
int ConnectLoopback(int port);

// A TCP socket listening on 127.0.0.1 on a port the kernel picked, closed when the object
// goes away.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string addr() const;

  // The next connection (a blocking socket the caller owns), or -1 when none came within
  // `timeout` or the listener was shut down. A negative timeout waits for ever.
  int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops listening; an Accept waiting on another thread returns -1.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testutil
