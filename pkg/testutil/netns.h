// A network namespace of the calling thread's own, with nothing in it but its loopback
// interface: a port that another program on the machine holds (the service's default ports
// 8077 and 11011, say) is free there by construction.
//
//   testutil::OwnNetwork net;
//   if (net.not_permitted()) GTEST_SKIP() << net.error();
//   ASSERT_TRUE(net.ok()) << net.error();
//   testutil::Process service(COST_EXECUTABLE, env);   // started inside, so it listens there
//   testutil::HttpClient client(8077);                 // and so does this thread connect
//
// Only the calling thread moves (a network namespace belongs to a thread); sockets it opens
// and processes it starts while the object lives are the namespace's, and the processes stay
// in it until they end. The thread goes back to its former namespace when the object goes
// away. Entering one needs CAP_SYS_ADMIN (root).
#pragma once

#include <string>

namespace testutil {

class OwnNetwork {
 public:
  OwnNetwork();
  ~OwnNetwork();
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // Whether the thread is in the new namespace, its loopback up.
  bool ok() const { return ok_; }
  // Whether it failed for want of the privilege (not root): the one failure a test may skip
  // on.
  bool not_permitted() const { return not_permitted_; }
  const std::string& error() const { return error_; }

 private:
  int former_ = -1;  // the thread's namespace before, to go back to
  bool ok_ = false;
  bool not_permitted_ = false;
  std::string error_;
};

}  // namespace testutil
