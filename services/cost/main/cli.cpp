#include "services/cost/main/cli.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

constexpr Setting kSettings[] = {
    {"PORT", "8077", "port of the cost API (all interfaces)"},
    {"HEALTHCHECK_PORT", "11011", "port of the health probes and /metrics (all interfaces)"},
    {"HTTP_HEADER_TIMEOUT_SECONDS", "60",
     "seconds from a request's first byte to the end of its header section (both ports); "
     "past it: 408 and the connection closes"},
    {"HTTP_IDLE_TIMEOUT_SECONDS", "300",
     "seconds a connection may wait for its next (or first) request before it is closed"},
    {"HTTP_WRITE_TIMEOUT_SECONDS", "60",
     "seconds an answer may wait for the client to take any of it before the connection "
     "is closed"},
    {"COLLECTOR_INTERVAL_MINUTES", "15",
     "collection interval in whole minutes; anything but a plain whole number gives 15"},
    {"COLLECTOR_ENABLED", "true",
     "false: this process runs no collector, only the API and the probes; anything else runs it"},
    {"LOG_LEVEL", "info",
     "lowest level written: debug, info, error, fatal (any case) or a number -128..127; any "
     "other value writes every level"},
    {"HEALTH_CHECK_STORES", "false",
     "true: readiness checks both stores (a failing local store gives 503, a failing remote "
     "one \"partially available\"); anything else: no checks"},
    {"CLICKHOUSE_HOST", "localhost", "local store host (an IPv6 literal in brackets)"},
    {"CLICKHOUSE_PORT", "9000", "local store port (native protocol)"},
    {"CLICKHOUSE_USER", "default", "local store user"},
    {"CLICKHOUSE_PASS", "", "local store password (never logged)"},
    {"CLICKHOUSE_DB", "default",
     "local store database, where vin_cost_metrics and vin_cost_hourly are created"},
    {"CLICKHOUSE_CLUSTER", "",
     "a cluster of the local server's configuration: the local tables are created ON CLUSTER "
     "as replicated tables with Distributed tables over them; empty: one server"},
    {"CLICKHOUSE_DIAL_TIMEOUT_SECONDS", "30",
     "both stores: name resolution, connect and handshake of a new connection within this "
     "many seconds (1..86400; another number gives 30 with an error line)"},
    {"CLICKHOUSE_READ_TIMEOUT_SECONDS", "300",
     "both stores: the longest single wait of a statement (its send, each packet of its "
     "reply, each insert block and the insert's answer); past it the statement fails and its "
     "connection closes (1..86400; another number gives 300 with an error line)"},
    {"REMOTE_CLICKHOUSE_HOST", "",
     "remote store host; empty means no remote store, and every collection fails"},
    {"REMOTE_CLICKHOUSE_PORT", "9000", "remote store port"},
    {"REMOTE_CLICKHOUSE_USER", "default", "remote store user"},
    {"REMOTE_CLICKHOUSE_PASS", "", "remote store password (never logged)"},
    {"REMOTE_CLICKHOUSE_DB", "default", "remote store database, where vehicle_signal is read"},
    {"COST_PRICE_LIST", "",
     "path of a JSON price list (see Price list); empty: the built-in rates above"},
    {"REDIS_HOST", "localhost", "read at start-up; no effect"},
    {"REDIS_PORT", "6379", "read at start-up; no effect"},
    {"REDIS_PASSWORD", "", "read at start-up; no effect"},
};

constexpr std::string_view kUsage = "Usage: cost [--help | --version]\n";

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

std::string HelpText() {
  std::string s(kUsage);
  s += "\n"
       "The cost service: every collection interval it prices each active vehicle's notional\n"
       "footprint at cloud and on-premises rates into its local ClickHouse, and reports the\n"
       "comparison as JSON over HTTP. It takes no arguments. It reads these environment\n"
       "variables once at start-up; one that is unset or empty takes its default:\n"
       "\n";
  std::size_t width = 0;
  for (const Setting& v : kSettings) width = std::max(width, v.name.size());
  for (const Setting& v : kSettings) {
    const std::string_view shown = v.default_value.empty() ? "(empty)" : v.default_value;
    std::string line = "  " + std::string(v.name);
    line.resize(2 + width + 2, ' ');
    line += shown;
    line.resize(std::max(line.size() + 2, 2 + width + 2 + 9 + 2), ' ');
    s += line + std::string(v.effect) + "\n";
  }
  s += "\n"
       "  --help     print this and exit\n"
       "  --version  print the version and the source revision and exit\n";
  return s;
}

std::string VersionText(std::string_view version, std::string_view revision) {
  return "cost " + std::string(version) + " (revision " + std::string(revision) + ")\n";
}

Outcome Parse(std::span<const std::string_view> args, std::string_view version,
              std::string_view revision) {
  if (args.empty()) return Outcome{};
  if (args.size() == 1 && args[0] == "--help") return {false, 0, HelpText(), ""};
  if (args.size() == 1 && args[0] == "--version") {
    return {false, 0, VersionText(version, revision), ""};
  }
  const std::string_view bad =
      args.size() == 1 || (args[0] != "--help" && args[0] != "--version") ? args[0] : args[1];
  return {false, 2, "",
          "cost: unexpected argument \"" + std::string(bad) +
              "\": the service is configured by environment variables only\n" +
              std::string(kUsage) + "Run cost --help for the list of variables.\n"};
}

}  // namespace cli
