/*
 * Runs a whole ClickHouse cluster through the clickhouse-cluster script, which does the work on
 * the processes while this class keeps the folder, the port leases and the parsed answers. The
 * constructor makes the folder, arms the watchdog, leases ports, runs the script and reads its
 * key=value output; ok() turns true only when all of that succeeded. Later calls on single members
 * go through Script() with the same folder, and SQL goes through the command-line client on a
 * node's TCP port. The destructor kills the members before it removes the folder.
 */
#include "pkg/testutil/clickhouse_cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "pkg/testutil/server_process.h"

namespace testutil {

namespace {

namespace fs = std::filesystem;
using internal::DismissWatchdog;
using internal::ScriptPath;

// The script's "key=value" lines.
std::map<std::string, std::string> ParseKeys(const std::string& text) {
  // Splits at the first '=', so a value may itself contain one: "a=b=c" gives a -> "b=c". Lines
  // without '=' are skipped, and a repeated key keeps its last value.
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace

// Indexes count from 0 and the script's names from 1: Node(0) is "node1", Node(3) is "node4".
std::string ClickHouseCluster::Node(int node) { return "node" + std::to_string(node + 1); }

ClickHouseCluster::ClickHouseCluster(std::string timezone) {
  dir_ = internal::MakeTempDir("cost-cluster");
  if (dir_.empty()) return;
  // Armed before the start, so that a start that fails half-way is cleaned up as well; the
  // script finds the members by their pid files, restarted ones included.
  watchdog_fd_ = internal::StartRunWatchdog(
      {"/bin/bash", ScriptPath("clickhouse-cluster"), "stop", dir_}, &watchdog_pid_);

  std::vector<std::string> args = {"start", dir_};
  if (!timezone.empty()) args.push_back(timezone);
  std::string ports;
  // One port and three more per node, 1 + 3 * 4 = 13, handed over as one blank-separated list. A
  // lease with port 0 has failed, and started_ then stays false.
  for (int i = 0; i < 1 + 3 * kNodes; ++i) {
    leases_.emplace_back();
    if (leases_.back().port() == 0) return;
    ports += (i == 0 ? "" : " ") + std::to_string(leases_.back().port());
  }
  std::string out;
  if (!internal::RunScript("clickhouse-cluster", args, {"CH_CLUSTER_PORTS=" + ports}, dir_, &out)) {
    return;
  }
  // A key the script did not print reads as "" and atoi makes that 0, which the checks on the
  // ports and the name below turn into a failure.
  auto keys = ParseKeys(out);
  name_ = keys["cluster"];
  zookeeper_port_ = std::atoi(keys["zookeeper_port"].c_str());
  for (int i = 0; i < kNodes; ++i) {
    const std::string m = Node(i);
    nodes_.push_back(NodePorts{std::atoi(keys[m + "_tcp_port"].c_str()),
                               std::atoi(keys[m + "_http_port"].c_str()),
                               std::atoi(keys[m + "_shard"].c_str())});
    if (nodes_.back().tcp_port <= 0) {
      ADD_FAILURE() << "clickhouse-cluster start printed no port for " << m << ":\n" << out;
      return;
    }
  }
  started_ = !name_.empty() && zookeeper_port_ > 0;
  if (!started_) ADD_FAILURE() << "clickhouse-cluster start printed:\n" << out;
}

ClickHouseCluster::~ClickHouseCluster() {
  // Killed rather than stopped: the data goes with the folder.
  if (!dir_.empty()) {
    std::string out;
    Script({"kill", dir_}, &out);
  }
  // Dismissed only after the kill, so that dying in between still cleans up, and before the folder
  // goes, because the watchdog's script needs the pid files in it.
  DismissWatchdog(watchdog_fd_, watchdog_pid_);
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// The node lookup uses at(), so an index outside 0..3, or any index after a failed start, throws.
std::string ClickHouseCluster::addr(int node) const {
  return "127.0.0.1:" + std::to_string(tcp_port(node));
}

bool ClickHouseCluster::Script(const std::vector<std::string>& args, std::string* out) {
  return internal::RunScript("clickhouse-cluster", args, {}, dir_, out);
}

bool ClickHouseCluster::Kill(std::string_view member) {
  std::string out;
  // The third argument narrows the command to one member; the destructor leaves it out to kill
  // them all.
  return Script({"kill", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::Stop(std::string_view member) {
  std::string out;
  return Script({"stop", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::Start(std::string_view member) {
  std::string out;
  return Script({"start", dir_, std::string(member)}, &out);
}

bool ClickHouseCluster::TryClient(int node, std::string_view sql, std::string* out,
                                  std::string* error, std::string_view input) {
  return internal::RunClient(dir_, tcp_port(node), {}, sql, out, error, input);
}

std::string ClickHouseCluster::Client(int node, std::string_view sql, std::string_view input) {
  std::string out, err;
  if (!TryClient(node, sql, &out, &err, input)) {
    ADD_FAILURE() << "clickhouse-client (" << Node(node) << ") failed for: " << sql << "\n" << err;
    // A statement without output returns "" as well; use TryClient to tell the two apart.
    return "";
  }
  return out;
}

}  // namespace testutil
