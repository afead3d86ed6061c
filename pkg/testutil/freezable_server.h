// A test suite sharing one throwaway server (zone "UTC") that its tests may freeze: stopped
// with SIGSTOP, the server's kernel still completes connections, but nothing on them is ever
// answered. Whatever a test leaves frozen or stopped, the next one finds the server running.
//
//   class StallTest : public testutil::FreezableServerTest {};
//   TEST_F(StallTest, AReadIsBounded) {
//     auto conn = ... server_->addr() ...;
//     Freeze();
//     ... the wait under test ...
//     Thaw();
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pkg/testutil/clickhouse_server.h"

namespace testutil {

// Sends SIGSTOP to `pid` and returns whether every thread of it stopped within the wait of
// Eventually. kill() returns before the stop has reached each thread (a thread stops as it
// next runs), so a process merely signalled can still answer what it was about to; one that
// this returned true for answers nothing until SIGCONT.
bool FreezeProcess(int pid);
// Sends SIGCONT to `pid`.
void ThawProcess(int pid);

class FreezableServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Fails the test when the server did not start.
  void SetUp() override;
  // Thaws the server, and starts it again when the test stopped it.
  void TearDown() override;

  // Sends SIGSTOP and returns once every thread of the server has stopped (each stops as
  // it next runs), so that nothing the test does afterwards is answered.
  void Freeze();
  // Sends SIGCONT when the server is frozen.
  void Thaw();

  static inline std::unique_ptr<ClickHouseServer> server_;
  bool frozen_ = false;
};

}  // namespace testutil
