// What a server tells an observer about its work, for metrics. The server calls it on the
// connection's own thread, so an implementation must be cheap, must not block and must be
// safe to call from every I/O thread at once.
#pragma once

#include <chrono>
#include <string_view>

namespace httpserver {

class Observer {
 public:
  virtual ~Observer() = default;

  // A connection was accepted, and one that was accepted has been closed.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // One request was answered: `route` is the router pattern that matched, or "" when none
  // did (a 404, the request-target "*", an answer the server made itself); `status` the
  // answer's status; `elapsed` the time from the request's header being read to the
  // answer's being handed to the socket.
  virtual void RequestDone(std::string_view route, int status,
                           std::chrono::nanoseconds elapsed) = 0;
};

}  // namespace httpserver
