// The fixture of the tests that start the service binary: the binary with an environment of
// the test's making, raw HTTP requests to it over real sockets, and the lines of its log
// (its standard output).
//
//   e2e::Service service({{"CLICKHOUSE_HOST", "127.0.0.1"}, {"CLICKHOUSE_PORT", port}});
//   ASSERT_TRUE(service.Ready());
//   EXPECT_EQ(service.Get("/cost/fleet/").status, 404);
//   EXPECT_GE(e2e::IndexOf(service.Lines(), e2e::LogLine("info", "initializing cost")), 0);
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/process.h"

namespace e2e {

// The message of the line the service logs just before it opens the API listener, up to the
// port; over HTTPS (TLS_CERT_FILE) its scheme is https.
inline constexpr char kListening[] = "Cost service listening on http://0.0.0.0:";
inline constexpr char kListeningHttps[] = "Cost service listening on https://0.0.0.0:";

// A request as the tests send it: the request line, "Host: test", the `extra` header lines
// (each ending in CRLF) and the blank line.
std::string Request(std::string_view method, std::string_view target, std::string_view extra = "");

// Whether `port` takes a connection before `service` ends or 30 s have passed. The listener
// opens just after its log line, so a test that saw the line still waits for this.
bool WaitListening(int port, testutil::Process& service);

// A log line at `level` whose own (last) message is `message`.
std::function<bool(std::string_view)> LogLine(std::string level, std::string message);

// The index of the first of `lines` that `match` holds for, or -1.
int IndexOf(const std::vector<std::string>& lines,
            const std::function<bool(std::string_view)>& match);

// How a process that was expected to give up at start-up ended.
struct GaveUp {
  std::optional<int> status;  // absent: still running after 30 s
  bool had_socket = false;    // a socket was among its open files at some look
};

// Waits for `process` to end, looking at its open files (/proc/PID/fd) meanwhile: a listener
// or a store connection would be a socket. (Knocking on its ports could not tell: another
// process may have been given the same free port meanwhile.)
GaveUp WaitWatchingSockets(testutil::Process& process);

// A listening socket on a free loopback port that stands in for a store that must not be
// dialled: a connection to it stays in its backlog, where Dialled() finds it even after the
// dialling process has gone.
class StoreStandIn {
 public:
  StoreStandIn();
  ~StoreStandIn();
  StoreStandIn(const StoreStandIn&) = delete;
  StoreStandIn& operator=(const StoreStandIn&) = delete;

  int port() const { return port_; }
  // Whether anyone connected since the last call.
  bool Dialled() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a listener may be bound to `port` on every interface now.
bool PortFree(int port);

// The service binary, killed when the object goes away.
class Service {
 public:
  // Starts the binary with `env`; PORT and HEALTHCHECK_PORT are added on free ports unless
  // `env` has them. The environment holds nothing else.
  explicit Service(testutil::Env env);

  testutil::Process& process() { return process_; }
  const testutil::Env& env() const { return env_; }
  // PORT as a number (0 when it is not one).
  int port() const { return port_; }
  // HEALTHCHECK_PORT as a number (0 when it is not one).
  int health_port() const { return health_port_; }

  // Waits for the listening line with this port (https when the environment has
  // TLS_CERT_FILE) and for the listener, and the health listener when HEALTHCHECK_PORT is a
  // number, to take a connection; a test failure when one does not come.
  bool Ready();

  // From now on Do speaks HTTPS, trusting the CA of `ca_file`, and sends `headers` (lines
  // each ending in CRLF) with every request.
  void UseHttps(std::string ca_file) { https_ca_ = std::move(ca_file); }
  void SetRequestHeaders(std::string headers) { headers_ = std::move(headers); }

  // One request on a connection of its own; a test failure and an empty answer (status 0)
  // when none comes.
  testutil::HttpResponse Do(std::string_view method, std::string_view target);
  testutil::HttpResponse Get(std::string_view target) { return Do("GET", target); }

  std::vector<std::string> Lines() const { return process_.Lines(); }
  // How many lines the log has so far, to look after.
  std::size_t LogMark() const { return Lines().size(); }
  // The first line after the first `mark` ones that matches `pattern` (a regular
  // expression) in full, waiting up to 10 s for it.
  std::optional<std::string> LogLineAfter(std::size_t mark, const std::string& pattern) const;

 private:
  testutil::Env env_;
  int port_ = 0;
  int health_port_ = 0;
  std::string https_ca_;  // set: Do speaks HTTPS
  std::string headers_;
  testutil::Process process_;
};

}  // namespace e2e
