/*
 * Stops a process with SIGSTOP, polls its threads' states in /proc until all are stopped, and
 * resumes it with SIGCONT. The fixture's tests share one server made at suite set-up, so each
 * tear-down thaws first and then restarts a server that is not running.
 */
#include "pkg/testutil/freezable_server.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pkg/testutil/await.h"

namespace testutil {

namespace {

// Whether every thread of `pid` is stopped.
bool AllThreadsStopped(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the parenthesised command name.
    const std::size_t close = stat.rfind(')');
    // A thread whose stat reads empty counts as not stopped, so the caller polls again. In "7 (a)
    // b) T" the last parenthesis is at 7 and the state at 9.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
  }
  return !ec;
}

}  // namespace

bool FreezeProcess(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  return Eventually([&] { return AllThreadsStopped(pid); });
}

void ThawProcess(int pid) { (void)::kill(pid, SIGCONT); }

void FreezableServerTest::SetUpTestSuite() { server_ = std::make_unique<ClickHouseServer>("UTC"); }

void FreezableServerTest::TearDownTestSuite() { server_.reset(); }

void FreezableServerTest::SetUp() { ASSERT_TRUE(server_->ok()); }

void FreezableServerTest::TearDown() {
  Thaw();
  if (!server_->ok()) server_->Start();
}

void FreezableServerTest::Freeze() {
  // Set before the signal, so a freeze that fails halfway is still undone by TearDown.
  frozen_ = true;
  ASSERT_TRUE(FreezeProcess(server_->pid()));
}

void FreezableServerTest::Thaw() {
  if (frozen_) {
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  }
  frozen_ = false;
}

}  // namespace testutil
