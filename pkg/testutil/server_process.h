// What the throwaway servers of this folder (ClickHouseServer, ClickHouseCluster) share: a
// temporary folder of their own, their control script and clickhouse-client run to the end
// with output into files, and a watchdog that cleans up after a test process that died
// without stopping what it started. Internal to pkg/testutil: tests use the servers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testutil::internal {

// A fresh folder "$TMPDIR/<prefix>-XXXXXX" (/tmp when TMPDIR is unset or empty); "" and a
// test failure when it cannot be made.
std::string MakeTempDir(std::string_view prefix);

// The content of a file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Runs `argv` (argv[0] looked up on PATH) to its end with `extra_env` ("NAME=value") added
// to the environment, standard input from `in_path` (/dev/null when empty) and standard
// output and error into the given files. The exit status, or -1 when it could not be
// started or did not exit.
int RunToFiles(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::string& in_path, const std::string& out_path,
               const std::string& err_path);

// Runs scripts/<script> (of this source tree) with `args` and `extra_env`, its output into
// files in `dir` named after args[0]; *out gets its standard output. A non-zero exit is a
// test failure (with the command, the status and both outputs) and gives false.
bool RunScript(std::string_view script, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::string& dir, std::string* out);

// The path of scripts/<script> in this source tree.
std::string ScriptPath(std::string_view script);

// Runs clickhouse-client --host 127.0.0.1 --port `port`, then `options`, then --multiquery
// -q `sql`, feeding `input` on its standard input; its files come and go in `dir`. *out (when
// given) gets its standard output. A non-zero exit gives false and the client's error text
// (or its status) in *error (when given).
bool RunClient(const std::string& dir, int port, const std::vector<std::string>& options,
               std::string_view sql, std::string* out, std::string* error, std::string_view input);

// A watchdog is a child process that waits on a pipe whose only writer is this process: when
// the pipe closes without a word (this process died, a crashed test), it acts; dismissed, it
// exits without acting. Its standard streams are /dev/null and it holds no other descriptor
// of this process, so that no socket or output pipe of the test stays open in it. Each
// returns the pipe's write end (or -1 when no watchdog could be started) and sets
// *watchdog_pid.
//
// Kills `pid` with SIGKILL.
int StartKillWatchdog(int pid, int* watchdog_pid);
// Runs `argv` (argv[0] a path, not looked up) with this process's environment.
int StartRunWatchdog(const std::vector<std::string>& argv, int* watchdog_pid);

// Tells the watchdog that what it guards is looked after and waits for it to exit; `fd` and
// `pid` are reset. Nothing when none is armed.
void DismissWatchdog(int& fd, int& pid);

}  // namespace testutil::internal
