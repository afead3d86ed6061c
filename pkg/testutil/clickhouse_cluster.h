// A throwaway ClickHouse cluster for tests: scripts/clickhouse-cluster in a fresh temporary
// folder, that is one ZooKeeper and four servers as 2 shards x 2 replicas on loopback ports
// leased for the object's life (pkg/testutil/ports.h, so that a member started again finds
// its ports free). Everything is stopped (and the folder removed) when the object goes away,
// also when the test failed or the test process died.
//
//   testutil::ClickHouseCluster cluster;      // started, zone "UTC"
//   ASSERT_TRUE(cluster.ok());
//   cluster.Client(0, "CREATE TABLE t ON CLUSTER " + cluster.name() + " ...");
//   cluster.Kill(testutil::ClickHouseCluster::Node(1));   // one replica of shard 1 gone
//   ASSERT_TRUE(cluster.Start(testutil::ClickHouseCluster::Node(1)));
//
// Nodes 0 and 1 are the replicas of shard 1, nodes 2 and 3 those of shard 2. Every server
// has the macros {shard} ("01", "02") and {replica} ("node1".."node4"). Starting takes a
// few seconds and stopping a few more, so a suite shares one cluster.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/ports.h"

namespace testutil {

class ClickHouseCluster {
 public:
  static constexpr int kNodes = 4;

  // The script's name of a member: "zookeeper", or "node1".."node4" for node 0..3.
  static std::string Node(int node);
  static constexpr std::string_view kZooKeeper = "zookeeper";

  // Starts the cluster, its servers configured with `timezone` ("" leaves the machine's
  // zone). A failure to start is reported as a test failure and ok() is false.
  explicit ClickHouseCluster(std::string timezone = "UTC");
  // Kills every member and removes the folder.
  ~ClickHouseCluster();

  ClickHouseCluster(const ClickHouseCluster&) = delete;
  ClickHouseCluster& operator=(const ClickHouseCluster&) = delete;

  bool ok() const { return started_; }

  // The cluster's name in the servers' configuration (for ON CLUSTER and Distributed).
  const std::string& name() const { return name_; }
  int zookeeper_port() const { return zookeeper_port_; }
  int tcp_port(int node) const { return nodes_.at(node).tcp_port; }
  int http_port(int node) const { return nodes_.at(node).http_port; }
  // 1 or 2.
  int shard(int node) const { return nodes_.at(node).shard; }
  // "127.0.0.1:<tcp port>" of a node, the native-protocol address.
  std::string addr(int node) const;
  const std::string& dir() const { return dir_; }

  // Runs clickhouse-client against `node` as testutil::ClickHouseServer::Client does: the
  // standard output, and a test failure (with "") when the client fails.
  std::string Client(int node, std::string_view sql, std::string_view input = {});
  // Like Client, but a failing statement is not a test failure.
  bool TryClient(int node, std::string_view sql, std::string* out, std::string* error,
                 std::string_view input = {});

  // One member (Node(i) or kZooKeeper): killed with SIGKILL; stopped with SIGTERM; started
  // again on its ports with its data, waiting until it answers. False (with a test failure)
  // when the script failed.
  bool Kill(std::string_view member);
  bool Stop(std::string_view member);
  bool Start(std::string_view member);

 private:
  struct NodePorts {
    int tcp_port = 0;
    int http_port = 0;
    int shard = 0;
  };

  bool Script(const std::vector<std::string>& args, std::string* out);

  std::vector<PortLease> leases_;
  std::string dir_;
  std::string name_;
  int zookeeper_port_ = 0;
  std::vector<NodePorts> nodes_;
  bool started_ = false;
  int watchdog_fd_ = -1;  // stops the cluster if this process dies without doing so
  int watchdog_pid_ = 0;
};

}  // namespace testutil
