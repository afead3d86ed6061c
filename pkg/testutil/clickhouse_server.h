// A throwaway ClickHouse server for tests: scripts/clickhouse-throwaway in a fresh temporary
// folder, on loopback ports leased for the object's life (pkg/testutil/ports.h, so a restart
// finds them free), killed (and its folder removed) when the object goes away, also when the
// test failed.
//
//   testutil::ClickHouseServer server;            // started, zone "UTC"
//   ASSERT_TRUE(server.ok());
//   server.Client("CREATE TABLE t (x UInt32) ENGINE = Memory");
//   ... connect to server.addr() ...
//   EXPECT_EQ(server.Client("SELECT count() FROM t"), "0\n");
//
// Starting takes a second or two, so a test suite usually shares one server
// (SetUpTestSuite / a static std::unique_ptr<ClickHouseServer>).
//
// With a ClickHouseTls it also serves the native protocol over TLS on tcp_port_secure()
// (certificates from testutil::Pki), or over TLS only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/ports.h"

namespace testutil {

// The native protocol over TLS, on a port of its own (tcp_port_secure).
struct ClickHouseTls {
  std::string cert;  // the server's certificate (PEM) and key
  std::string key;
  // Set: the secure port takes only clients with a certificate that this CA issued.
  std::string client_ca;
  // What clickhouse-client presents on a server without a plain port (Client(), the check
  // that the server is up).
  std::string client_cert;
  std::string client_key;
  bool only = false;  // no plain native port: the secure one only
};

class ClickHouseServer {
 public:
  // Starts a server whose configured time zone is `timezone` (a tz database name; "" leaves
  // the machine's zone). A failure to start is reported as a test failure and ok() is false.
  explicit ClickHouseServer(std::string timezone = "UTC");
  // The same, with `users_xml` (the text of a users file: users, profiles, quotas) in place
  // of the system's users file. UsersWithProfile makes one.
  ClickHouseServer(std::string timezone, std::string users_xml);
  // The same, also speaking TLS on tcp_port_secure() (`users_xml` may be "").
  ClickHouseServer(std::string timezone, std::string users_xml, ClickHouseTls tls);
  // Kills the server and removes its folder.
  ~ClickHouseServer();

  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  // Whether the server was started and has not been stopped.
  bool ok() const { return running_; }

  int tcp_port() const { return tcp_port_; }  // 0 on a server without a plain port
  int http_port() const { return http_port_; }
  int tcp_port_secure() const { return tcp_port_secure_; }  // 0 without TLS
  // "127.0.0.1:<tcp port>", the native-protocol address.
  std::string addr() const;
  // "127.0.0.1:<secure port>", the native protocol over TLS.
  std::string secure_addr() const;
  // The zone the server was configured with ("" when none).
  const std::string& timezone() const { return timezone_; }
  // The server's folder (config.xml, data/, server.log).
  const std::string& dir() const { return dir_; }
  // The server's process id, 0 when stopped.
  int pid() const { return pid_; }

  // Runs clickhouse-client --port P --multiquery -q sql (with
  // allow_experimental_low_cardinality_type=1), feeding `input` on its standard input, and
  // returns its standard output. A non-zero exit is reported as a test failure (with the
  // client's error text) and gives "". Note that on 18.16 an "INSERT ... VALUES (..)"
  // swallows the rest of its line: put statements that follow it on new lines.
  std::string Client(std::string_view sql, std::string_view input = {});
  // Like Client, but a failing statement is not a test failure: returns false and puts the
  // client's error text into *error.
  bool TryClient(std::string_view sql, std::string* out, std::string* error,
                 std::string_view input = {});

  // Stops the server (its data stays). Returns false (and fails the test) if it would not stop.
  bool Stop();
  // Starts it again on the same ports with the same data. Returns false (and fails the
  // test) if it did not come up.
  bool Start();

 private:
  std::string timezone_;
  std::string users_xml_;  // "" for the system's users file
  ClickHouseTls tls_;
  std::string dir_;
  PortLease tcp_lease_;
  PortLease http_lease_;
  std::optional<PortLease> tcp_secure_lease_;  // with TLS only
  int tcp_port_ = 0;
  int http_port_ = 0;
  int tcp_port_secure_ = 0;
  int pid_ = 0;
  bool running_ = false;
  int watchdog_fd_ = -1;  // kills the server if this process dies without stopping it
  int watchdog_pid_ = 0;
};

// The text of a users file with the system's "default" user (no password, any address) and
// `user`, also without a password, whose profile holds `settings` (XML elements, e.g.
// "<max_result_rows>1000</max_result_rows>"): a server whose limits apply to that user's
// statements only.
std::string UsersWithProfile(std::string_view user, std::string_view settings);

// What the server shows for hex(reinterpretAsString(x)) of a Float64 `v`: its
// little-endian bytes in upper-case hexadecimal, trailing zero bytes left out. Comparing
// these checks a stored value to the last bit.
std::string StoredFloat64Hex(double v);

// Upper-case hexadecimal of a text, as the server's hex() gives it.
std::string Hex(std::string_view s);

// The cells of tab-separated client output, one row a line (empty lines skipped). Cells are
// left as the client wrote them, escapes included.
std::vector<std::vector<std::string>> TsvRows(std::string_view tsv);

}  // namespace testutil
