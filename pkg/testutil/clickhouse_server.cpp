/*
 * Runs one ClickHouse server through the clickhouse-throwaway script and offers helpers for the
 * data tests send to it and read back. All constructors end in the one that prepares the folder
 * and calls Start(), which turns the settings into environment variables, runs the script, reads
 * the pid file and arms a watchdog on that pid. Stop() leaves the folder and the port leases in
 * place, so a later Start() finds the same data on the same ports. running_ guards both calls, and
 * a tcp_port_ of 0 on a TLS-only server steers TryClient to the secure port.
 */
#include "pkg/testutil/clickhouse_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "pkg/testutil/server_process.h"

namespace testutil {

namespace fs = std::filesystem;
using internal::DismissWatchdog;
using internal::ReadFile;

ClickHouseServer::ClickHouseServer(std::string timezone)
    : ClickHouseServer(std::move(timezone), std::string()) {}

ClickHouseServer::ClickHouseServer(std::string timezone, std::string users_xml)
    : ClickHouseServer(std::move(timezone), std::move(users_xml), ClickHouseTls{}) {}

ClickHouseServer::ClickHouseServer(std::string timezone, std::string users_xml, ClickHouseTls tls)
    : timezone_(std::move(timezone)), users_xml_(std::move(users_xml)), tls_(std::move(tls)) {
  // Leased only when a certificate is given; Start() takes the presence of this lease as the
  // switch for TLS.
  if (!tls_.cert.empty()) tcp_secure_lease_.emplace();
  dir_ = internal::MakeTempDir("cost-clickhouse");
  if (dir_.empty()) return;
  if (!users_xml_.empty()) {
    // Written once here; every Start() passes the same path again, so a restart keeps the users.
    std::ofstream(dir_ + "/users.xml", std::ios::binary) << users_xml_;
  }
  Start();
}

ClickHouseServer::~ClickHouseServer() {
  // Killed rather than stopped: its data goes with the folder, and a shutdown takes a second.
  if (running_) {
    std::string out;
    internal::RunScript("clickhouse-throwaway", {"kill", dir_}, {}, dir_, &out);
  }
  // Comes after the kill, so that the server is still covered if this process dies in between.
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string ClickHouseServer::addr() const { return "127.0.0.1:" + std::to_string(tcp_port_); }

std::string ClickHouseServer::secure_addr() const {
  return "127.0.0.1:" + std::to_string(tcp_port_secure_);
}

bool ClickHouseServer::Start() {
  // Starting a running server does nothing and succeeds.
  if (running_) return true;
  if (dir_.empty()) return false;
  std::vector<std::string> args = {"start", dir_};
  if (!timezone_.empty()) args.push_back(timezone_);
  std::vector<std::string> env;
  if (!users_xml_.empty()) env.push_back("CH_USERS_CONFIG=" + dir_ + "/users.xml");
  // Read from the leases on every start, because the TLS-only case below sets tcp_port_ to 0.
  tcp_port_ = tcp_lease_.port();
  http_port_ = http_lease_.port();
  if (tcp_port_ == 0 || http_port_ == 0) return false;
  env.push_back("CH_TCP_PORT=" + std::to_string(tcp_port_));
  env.push_back("CH_HTTP_PORT=" + std::to_string(http_port_));
  if (tcp_secure_lease_) {
    tcp_port_secure_ = tcp_secure_lease_->port();
    if (tcp_port_secure_ == 0) return false;
    env.push_back("CH_TCP_PORT_SECURE=" + std::to_string(tcp_port_secure_));
    env.push_back("CH_TLS_CERT=" + tls_.cert);
    env.push_back("CH_TLS_KEY=" + tls_.key);
    if (!tls_.client_ca.empty()) env.push_back("CH_TLS_CLIENT_CA=" + tls_.client_ca);
    if (!tls_.client_cert.empty()) {
      env.push_back("CH_TLS_CLIENT_CERT=" + tls_.client_cert);
      env.push_back("CH_TLS_CLIENT_KEY=" + tls_.client_key);
    }
    if (tls_.only) {
      env.push_back("CH_TLS_ONLY=1");
      tcp_port_ = 0;  // the lease stays unused: the server has no plain port
    }
  }
  std::string out;
  if (!internal::RunScript("clickhouse-throwaway", args, env, dir_, &out)) return false;
  // Text that is no number becomes 0, which counts as not running.
  pid_ = std::atoi(ReadFile(dir_ + "/pid").c_str());
  running_ = pid_ > 0;
  if (!running_) {
    ADD_FAILURE() << "clickhouse-throwaway start wrote no pid into " << dir_;
    return false;
  }
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  // This watchdog is bound to one pid, and a restarted server has a new one, so each start arms
  // its own.
  watchdog_fd_ = internal::StartKillWatchdog(pid_, &watchdog_pid_);
  return true;
}

bool ClickHouseServer::Stop() {
  if (!running_) return true;
  std::string out;
  const bool stopped = internal::RunScript("clickhouse-throwaway", {"stop", dir_}, {}, dir_, &out);
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  running_ = false;
  pid_ = 0;
  return stopped;
}

bool ClickHouseServer::TryClient(std::string_view sql, std::string* out, std::string* error,
                                 std::string_view input) {
  // Port 0 means the server speaks TLS only, so the client needs --secure and the settings in
  // client.xml.
  if (tcp_port_ == 0) {
    return internal::RunClient(dir_, tcp_port_secure_,
                               {"--secure", "--config-file", dir_ + "/client.xml",
                                "--allow_experimental_low_cardinality_type=1"},
                               sql, out, error, input);
  }
  return internal::RunClient(dir_, tcp_port_, {"--allow_experimental_low_cardinality_type=1"}, sql,
                             out, error, input);
}

std::string ClickHouseServer::Client(std::string_view sql, std::string_view input) {
  std::string out, err;
  if (!TryClient(sql, &out, &err, input)) {
    ADD_FAILURE() << "clickhouse-client failed for: " << sql << "\n" << err;
    return "";
  }
  return out;
}

// Builds a users file with two accounts, both with an empty password and open to any address:
// "default" with the default profile, and `user` with the profile "limited" holding `settings`.
// Both arguments go in unescaped: `user` becomes an element name and must differ from "default",
// and `settings` must be XML elements such as <readonly>1</readonly>.
std::string UsersWithProfile(std::string_view user, std::string_view settings) {
  const auto entry = [](std::string_view name, std::string_view profile) {
    const std::string n(name);
    return "<" + n + "><password></password><networks><ip>::/0</ip></networks><profile>" +
           std::string(profile) + "</profile><quota>default</quota></" + n + ">";
  };
  return "<yandex><profiles><default></default><limited>" + std::string(settings) +
         "</limited></profiles><users>" + entry("default", "default") + entry(user, "limited") +
         "</users><quotas><default></default></quotas></yandex>\n";
}

// Hex of the value's bytes in memory order, without the zero bytes at the end. On a little-endian
// machine 1.0 gives "000000000000F03F", where the leading zeros stay; 0.0 gives "", but -0.0 gives
// "0000000000000080" for its sign bit.
std::string StoredFloat64Hex(double v) {
  unsigned char bytes[8];
  std::memcpy(bytes, &v, 8);
  int n = 8;
  while (n > 0 && bytes[n - 1] == 0) --n;
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * s.size());
  // Unsigned, since a negative char would index before the table. Byte 0xAF gives 10 and 15, thus
  // "AF".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Splits into rows and cells without undoing TSV escapes. "a\t\tb\n" gives {"a", "", "b"}, and a
// tab at the end of a line adds an empty last cell.
std::vector<std::vector<std::string>> TsvRows(std::string_view tsv) {
  std::vector<std::vector<std::string>> rows;
  while (!tsv.empty()) {
    size_t end = tsv.find('\n');
    if (end == std::string_view::npos) end = tsv.size();
    std::string_view line = tsv.substr(0, end);
    // A last line without a newline has nothing after it to skip; end + 1 would run past the view.
    tsv.remove_prefix(end == tsv.size() ? end : end + 1);
    // A row whose only cell is empty looks like a blank line and is dropped too.
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (;;) {
      const size_t tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace testutil
