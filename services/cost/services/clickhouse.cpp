/*
 * Holds two process-wide ClickHouse handles, creates the local tables and runs the cost
 * statements. InitClickhouse has to finish first: it fills the handles, then lets createTables ask
 * the server's version and send both CREATE statements. From then on the remote handle serves the
 * search for active VINs, while inserts and summaries use the local one; each operation tests its
 * handle and returns an error when it is null. The server does the summing and averaging, and
 * savings are derived here from its totals. A row that cannot be scanned is skipped in a list but
 * fails a single-row read.
 */
#include "services/cost/services/clickhouse.h"

#include <string_view>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/utils/envtool/env.h"

namespace services {

std::shared_ptr<clickhouse::Conn> localConn;
std::shared_ptr<clickhouse::Conn> remoteConn;

namespace {

using clickhouse::Param;
using clickhouse::Target;

// The newline goes in front of a line rather than after it, so the text ends without one and the
// table statements can append their TTL clause.
std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// FetchActiveVins scans these columns by position, so their order must change in both places
// together.
const std::string kFetchActiveVins = joinLines({
    "SELECT",
    "VIN,",
    "count() as msg_count,",
    "max(timestamp) as last_seen",
    "FROM vehicle_signal",
    "WHERE timestamp BETWEEN ? AND ?",
    "GROUP BY VIN",
});

// Grouping matters even for one VIN: a window without samples then gives no row at all, which
// GetVinCostSummary returns as its no-rows error, instead of one row of empty aggregates.
const std::string kVinCostSummary = joinLines({
    "SELECT",
    "vin,",
    "min(timestamp) as start_time,",
    "max(timestamp) as end_time,",
    "sum(cloud_cost_usd) as total_cloud_cost,",
    "sum(onprem_cost_usd) as total_onprem_cost,",
    "avg(cpu_cores) as avg_cpu,",
    "avg(memory_gb) as avg_memory,",
    "count() as samples",
    "FROM vin_cost_metrics",
    "WHERE vin = ? AND timestamp BETWEEN ? AND ?",
    "GROUP BY vin",
});

// There is no GROUP BY, so a window without samples still gives one row, with zero sums and a zero
// count, and GetFleetCostSummary succeeds with zero totals.
const std::string kFleetTotals = joinLines({
    "SELECT",
    "sum(cloud_cost_usd) as total_cloud,",
    "sum(onprem_cost_usd) as total_onprem,",
    "count(DISTINCT vin) as vehicle_count",
    "FROM vin_cost_metrics",
    "WHERE timestamp BETWEEN ? AND ?",
});

const std::string kFleetTopVins = joinLines({
    "SELECT",
    "vin,",
    "min(timestamp),",
    "max(timestamp),",
    "sum(cloud_cost_usd),",
    "sum(onprem_cost_usd),",
    "avg(cpu_cores),",
    "avg(memory_gb),",
    "count()",
    "FROM vin_cost_metrics",
    "WHERE timestamp BETWEEN ? AND ?",
    "GROUP BY vin",
    "ORDER BY sum(cloud_cost_usd) DESC",
    "LIMIT ?",
});

// No columns are named, so values go in by table order: the row built in InsertCostRecords must
// follow the columns of costMetricsTableStatement.
constexpr std::string_view kInsertCostRecords = "INSERT INTO vin_cost_metrics";

errors::Error localNotConnected() { return errors::New("local clickhouse not connected"); }
errors::Error remoteNotConnected() { return errors::New("remote clickhouse not connected"); }

// The scan of one summary row, in the column order of kVinCostSummary and kFleetTopVins.
errors::Error scanVinCostSummary(auto& source, VinCostSummary& s) {
  return source.Scan({&s.VIN, &s.StartTime, &s.EndTime, &s.TotalCloudCost, &s.TotalOnpremCost,
                      &s.AvgCPUCores, &s.AvgMemoryGB, &s.SampleCount});
}

// Divide first, then multiply; a total that is zero, negative or NaN gives 0.
double savingsPercent(double savings, double total) {
  // NaN fails this comparison too, so one test covers all three cases.
  if (total > 0) return savings / total * 100;
  return 0;
}

// Call it after the scan has filled both totals. Savings are negative when on-premises costs more:
// cloud 40 and on-premises 50 give -10 and -25 percent.
void deriveSavings(VinCostSummary& s) {
  s.CostSavings = s.TotalCloudCost - s.TotalOnpremCost;
  s.SavingsPercent = savingsPercent(s.CostSavings, s.TotalCloudCost);
}

// Opens one handle; host and port are joined verbatim.
std::expected<std::shared_ptr<clickhouse::Conn>, errors::Error> openHandle(
    const std::string& host, const std::string& port, const std::string& user,
    const std::string& password, const std::string& database) {
  clickhouse::Options options;
  options.addr = host + ":" + port;
  options.user = user;
  options.password = password;
  options.database = database;
  return clickhouse::Conn::Open(std::move(options));
}

}  // namespace

bool supportsTTL(const clickhouse::ServerInfo& server) {
  // The minor number counts only within major 19: 19.5 gives false, 19.6 and 20.1 give true.
  return server.version_major > 19 || (server.version_major == 19 && server.version_minor >= 6);
}

// IF NOT EXISTS leaves a table that is already there as it is, so a change to the columns or the
// TTL here reaches newly created tables only. The sort key keeps a VIN's samples together in time
// order, which suits the filter of GetVinCostSummary.
std::string costMetricsTableStatement(bool withTTL) {
  std::string s = joinLines({
      "CREATE TABLE IF NOT EXISTS vin_cost_metrics (",
      "    vin String,",
      "    timestamp DateTime,",
      "    cpu_cores Float64,",
      "    memory_gb Float64,",
      "    cloud_cost_usd Float64,",
      "    onprem_cost_usd Float64,",
      "    pod_count UInt32",
      ") ENGINE = MergeTree()",
      "ORDER BY (vin, timestamp)",
  });
  // Expired rows are removed by background merges, so a sample can stay readable for a while after
  // its 90 days.
  if (withTTL) s += "\nTTL timestamp + INTERVAL 90 DAY";
  return s;
}

std::string costHourlyTableStatement(bool withTTL) {
  std::string s = joinLines({
      "CREATE TABLE IF NOT EXISTS vin_cost_hourly (",
      "    vin String,",
      "    hour DateTime,",
      "    avg_cpu_cores Float64,",
      "    avg_memory_gb Float64,",
      "    total_cloud_cost_usd Float64,",
      "    total_onprem_cost_usd Float64,",
      "    sample_count UInt32",
      ") ENGINE = SummingMergeTree()",
      "ORDER BY (vin, hour)",
  });
  if (withTTL) s += "\nTTL hour + INTERVAL 365 DAY";
  return s;
}

coro::Task<TableCreation> createTables() {
  TableCreation result;
  // The handshake tells the server's version. When no connection can be made, that is
  // the failure of the first table's creation: its statement could not be sent either.
  auto server = co_await localConn->Server();
  if (!server) {
    result.err = errors::Wrap(server.error(), "failed to create vin_cost_metrics table");
    co_return result;
  }
  const bool withTTL = supportsTTL(*server);
  // Set before any statement runs, so InitClickhouse reports the lack of TTL even when a creation
  // then fails.
  result.withoutTTL = !withTTL;

  // Named locals keep both texts in the coroutine's frame while the statements are awaited.
  const std::string metrics = costMetricsTableStatement(withTTL);
  const std::string hourly = costHourlyTableStatement(withTTL);
  errors::Error err = co_await localConn->Exec(metrics);
  if (err) {
    result.err = errors::Wrap(err, "failed to create vin_cost_metrics table");
    co_return result;
  }
  err = co_await localConn->Exec(hourly);
  // The samples table stays in place when this one fails, and it is the one the inserts and
  // summaries use.
  if (err) result.err = errors::Wrap(err, "failed to create vin_cost_hourly table");
  co_return result;
}

coro::Task<void> InitClickhouse() {
  const std::string host = envtool::GetEnv("CLICKHOUSE_HOST", "localhost");
  const std::string port = envtool::GetEnv("CLICKHOUSE_PORT", "9000");
  const std::string user = envtool::GetEnv("CLICKHOUSE_USER", "default");
  const std::string password = envtool::GetEnv("CLICKHOUSE_PASS", "");
  const std::string database = envtool::GetEnv("CLICKHOUSE_DB", "default");

  // A failed open leaves localConn null; start-up goes on, and later local operations return the
  // not-connected error.
  if (auto conn = openHandle(host, port, user, password, database)) {
    localConn = std::move(*conn);
    logger::Info().Msg("Local ClickHouse connection initialized");
  } else {
    logger::Error().Err(conn.error()).Msg("Failed to connect to local ClickHouse");
  }

  const std::string remoteHost = envtool::GetEnv("REMOTE_CLICKHOUSE_HOST", "");
  const std::string remotePort = envtool::GetEnv("REMOTE_CLICKHOUSE_PORT", "9000");
  const std::string remoteUser = envtool::GetEnv("REMOTE_CLICKHOUSE_USER", "default");
  const std::string remotePassword = envtool::GetEnv("REMOTE_CLICKHOUSE_PASS", "");
  const std::string remoteDatabase = envtool::GetEnv("REMOTE_CLICKHOUSE_DB", "default");

  // An empty host, the default, means no remote server: nothing is logged here, and
  // FetchActiveVins returns its not-connected error.
  if (!remoteHost.empty()) {
    if (auto conn =
            openHandle(remoteHost, remotePort, remoteUser, remotePassword, remoteDatabase)) {
      remoteConn = std::move(*conn);
      logger::Info().Msg("Remote ClickHouse connection initialized");
    } else {
      logger::Error().Err(conn.error()).Msg("Failed to connect to remote ClickHouse");
    }
  }

  // A failed creation is logged but the handle stays set, so later operations still try the server
  // and return its errors themselves.
  if (localConn) {
    TableCreation created = co_await createTables();
    if (created.withoutTTL) {
      logger::Error().Msg("Local ClickHouse does not support TTL, samples will not expire");
    }
    if (created.err) logger::Error().Err(created.err).Msg("Failed to create tables");
  }
}

// The records are held by reference across the awaits, so the caller's vector must stay alive and
// unchanged until the task completes. An empty vector still prepares and sends a batch.
coro::Task<errors::Error> InsertCostRecords(const std::vector<CostRecord>& records) {
  if (!localConn) co_return localNotConnected();

  auto batch = co_await localConn->PrepareBatch(kInsertCostRecords);
  if (!batch) co_return batch.error();
  batch->Reserve(records.size());
  for (const CostRecord& r : records) {
    const clickhouse::Value row[] = {r.VIN,          r.Timestamp,     r.CPUCores, r.MemoryGB,
                                     r.CloudCostUSD, r.OnpremCostUSD, r.PodCount};
    // One record that cannot be appended fails the whole call: Send is not reached, so the records
    // before it are not written either.
    if (auto err = batch->Append(row)) {
      batch->Abort();
      co_return err;
    }
  }
  errors::Error err = co_await batch->Send();
  co_return err;
}

coro::Task<std::expected<std::vector<VinActivity>, errors::Error>> FetchActiveVins(Instant from,
                                                                                   Instant to) {
  if (!remoteConn) co_return std::unexpected(remoteNotConnected());

  // Parameters fill the question marks by position. The earlier instant comes first, since BETWEEN
  // with its ends swapped matches nothing.
  std::vector<Param> args{Param(from), Param(to)};
  auto rows = co_await remoteConn->Query(kFetchActiveVins, std::move(args));
  if (!rows) co_return std::unexpected(errors::Wrap(rows.error(), "failed to query active VINs"));

  std::vector<VinActivity> activities;
  while (co_await rows->Next()) {
    VinActivity a;
    // Scan returns an error, so true means the row could not be read. The activity is new in each
    // round, so a skipped row leaves nothing behind in the next.
    if (rows->Scan({&a.VIN, &a.MessageCount, &a.LastSeen})) continue;
    activities.push_back(std::move(a));
  }
  // An error that ended the stream early, or one from closing, leaves the rows read so far.
  rows->Close();
  co_return activities;
}

// The VIN is taken by value so that the coroutine's frame owns it, even if the caller's string is
// gone by the time the task runs.
coro::Task<std::expected<VinCostSummary, errors::Error>> GetVinCostSummary(std::string vin,
                                                                           Instant from,
                                                                           Instant to) {
  if (!localConn) co_return std::unexpected(localNotConnected());

  std::vector<Param> args{Param(std::move(vin)), Param(from), Param(to)};
  clickhouse::Row row = co_await localConn->QueryRow(kVinCostSummary, std::move(args));
  VinCostSummary s;
  // The query's outcome is checked here, at the scan, rather than after QueryRow as with Query.
  if (auto err = scanVinCostSummary(row, s)) co_return std::unexpected(err);
  deriveSavings(s);
  co_return s;
}

// Totals and top list come from two separate statements, so samples inserted between them can
// count in the list but not in the totals.
coro::Task<std::expected<FleetCostSummary, errors::Error>> GetFleetCostSummary(Instant from,
                                                                               Instant to,
                                                                               int64_t limit) {
  if (!localConn) co_return std::unexpected(localNotConnected());

  FleetCostSummary s;
  s.StartTime = from;
  s.EndTime = to;

  std::vector<Param> totalsArgs{Param(from), Param(to)};
  clickhouse::Row totals = co_await localConn->QueryRow(kFleetTotals, std::move(totalsArgs));
  if (auto err = totals.Scan({&s.TotalCloudCost, &s.TotalOnpremCost, &s.VehicleCount})) {
    co_return std::unexpected(err);
  }
  s.TotalSavings = s.TotalCloudCost - s.TotalOnpremCost;
  // This is the share of the summed cost, not a mean of the VINs' percentages: cloud costs of 90
  // and 10 with savings of 45 and 0 give 45 percent, not 25.
  s.SavingsPercent = savingsPercent(s.TotalSavings, s.TotalCloudCost);

  std::vector<Param> topArgs{Param(from), Param(to), Param(limit)};
  auto rows = co_await localConn->Query(kFleetTopVins, std::move(topArgs));
  // The totals already read are dropped here: the caller gets an error, not a summary without its
  // list.
  if (!rows) co_return std::unexpected(rows.error());
  while (co_await rows->Next()) {
    VinCostSummary v;
    // A VIN skipped here is still part of the totals, which the server computed on its own.
    if (scanVinCostSummary(*rows, v)) continue;
    deriveSavings(v);
    // The list is made with the first readable row, so it stays absent when there is none.
    if (!s.TopCostVins) s.TopCostVins.emplace();
    s.TopCostVins->push_back(std::move(v));
  }
  // As in FetchActiveVins, a stream that ends early leaves the VINs read so far.
  rows->Close();
  co_return s;
}

}  // namespace services
