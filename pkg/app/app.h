// Application helpers for the start of a service process.
#pragma once

#include <functional>
#include <string_view>

namespace app {

// Logs the info line "initializing <app>" (the logger's first use sets it up), then calls
// EnableGracefulShutdown(cleanup).
void Setup(std::string_view app, std::function<void()> cleanup);

// From here on SIGINT and SIGTERM no longer end the process by themselves: a task on its
// own thread waits for the first of them, runs `cleanup` and exits with status 1 through
// logger::DrainAndExit (the lines queued before are written, waiting one second at most),
// without a log line of its own and without waiting for anything else. Returns at once.
void EnableGracefulShutdown(std::function<void()> cleanup);

}  // namespace app
