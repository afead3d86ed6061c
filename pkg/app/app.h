// Application helpers for the start of a service process.
#pragma once

#include <absl/time/time.h>

#include <functional>
#include <string_view>

namespace app {

// Logs the info line "initializing <app>" (the logger's first use sets it up), then calls
// EnableGracefulShutdown(cleanup).
void Setup(std::string_view app, std::function<void()> cleanup);

// Replaces the default action of SIGINT and SIGTERM before it returns, which it does at
// once: from then on the first of them wakes a task on a thread of its own, which runs
// `cleanup` and ends the process with status 1 through logger::DrainAndExit (the lines
// queued before are written, for one second at most). It logs no line of its own and
// stops or waits for nothing else: the process's work simply ends with it.
void EnableGracefulShutdown(std::function<void()> cleanup);

// Runs `look` every `period` and at every SIGHUP, on a thread of its own and one run at a
// time: for what the process reads again while it runs (a token file, a certificate). From
// the call on, SIGHUP no longer ends the process.
void LookEveryAndOnHangup(absl::Duration period, std::function<void()> look);

}  // namespace app
