#include "services/cost/store/store.h"

#include <string_view>
#include <utility>

#include "pkg/logger/logger.h"
#include "services/cost/store/rollups.h"

namespace store {

namespace {

using clickhouse::Param;
using records::CostRecord;
using records::VinActivity;
using timeutil::Instant;

std::string JoinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Open at the start, closed at the end: a message at a window's end counts in that window,
// and in no other one that meets it there.
const std::string kActiveVins = JoinLines({
    "SELECT",
    "VIN,",
    "count() as msg_count,",
    "max(timestamp) as last_seen",
    "FROM vehicle_signal",
    "WHERE timestamp > ? AND timestamp <= ?",
    "GROUP BY VIN",
});

// One row when the handle's database has vin_cost_metrics, none when it has not.
constexpr std::string_view kLocalTableProbe =
    "SELECT 1 FROM system.tables WHERE database = currentDatabase() AND name = "
    "'vin_cost_metrics'";

errors::Error RemoteNotConnected() { return errors::New("remote clickhouse not connected"); }

// The client's options for `handle` of `config`.
clickhouse::Options HandleOptions(const HandleConfig& handle, const StoreConfig& config,
                                  std::shared_ptr<clickhouse::Observer> observer) {
  clickhouse::Options o;
  o.addr = handle.host + ":" + handle.port;
  o.user = handle.user;
  o.password = handle.password;
  o.database = handle.database;
  o.tls = handle.tls;
  o.dial_timeout = config.dial_timeout;
  o.read_timeout = config.read_timeout;
  o.observer = std::move(observer);
  return o;
}

// The probes' handle beside `handle`'s pool: its options with one connection.
std::shared_ptr<clickhouse::Conn> OpenProbe(const clickhouse::Conn& handle) {
  clickhouse::Options o = handle.options();
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  auto conn = clickhouse::Conn::Open(std::move(o));
  return conn ? std::move(*conn) : nullptr;
}

// Hands `conn`'s pool to the observers' watch, when there is one.
void WatchPool(const StoreObservers& observers, std::string_view handle,
               const std::shared_ptr<clickhouse::Conn>& conn) {
  if (observers.watch_pool) observers.watch_pool(handle, [conn] { return conn->Stats(); });
}

}  // namespace

Store::Store(std::shared_ptr<clickhouse::Conn> local, std::shared_ptr<clickhouse::Conn> remote,
             std::string cluster)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      cluster_(std::move(cluster)),
      state_(std::make_shared<State>()) {
  state_->owner = internal::ProcessOwner();
}

errors::Error internal::LocalNotConnected() {
  return errors::New("local clickhouse not connected");
}

std::vector<std::string> CostMetricsColumnNames() {
  std::vector<std::string> names;
  names.reserve(kCostMetricsColumns.size());
  for (const Column& c : kCostMetricsColumns) names.emplace_back(c.name);
  return names;
}

std::array<clickhouse::Value, kCostMetricsColumns.size()> CostRow(const CostRecord& r) {
  // The VIN as a view: a batch copies it as it appends.
  return {std::string_view(r.vin), r.timestamp,       r.cpu_cores, r.memory_gb,
          r.cloud_cost_usd,        r.onprem_cost_usd, r.pod_count};
}

namespace internal {

bool SupportsTtl(const clickhouse::ServerInfo& server) {
  return server.version_major > 19 || (server.version_major == 19 && server.version_minor >= 6);
}

namespace {

// The CREATE TABLE statement of vin_cost_metrics with `head` ("CREATE TABLE IF NOT EXISTS
// <name>") and `engine` ("MergeTree()").
std::string CostMetricsStatement(std::string_view head, std::string_view engine, bool with_ttl) {
  std::string s = std::string(head) + " (";
  for (size_t i = 0; i < kCostMetricsColumns.size(); ++i) {
    s += "\n    ";
    s += kCostMetricsColumns[i].name;
    s += ' ';
    s += kCostMetricsColumns[i].type;
    if (i + 1 < kCostMetricsColumns.size()) s += ',';
  }
  s += "\n) ENGINE = ";
  s += engine;
  s += "\nORDER BY (vin, timestamp)";
  if (with_ttl) s += "\nTTL timestamp + INTERVAL 90 DAY";
  return s;
}

// The CREATE TABLE statement of vin_cost_windows: one row an event, a window's attempt
// started or the window done, kept as long as the samples are.
std::string CostWindowsStatement(std::string_view head, std::string_view engine, bool with_ttl) {
  std::string s = std::string(head) + " (\n";
  s += JoinLines({
      "    window_end DateTime,",
      "    state Enum8('started' = 1, 'done' = 2),",
      "    attempt UInt32,",
      "    started_at DateTime,",
      "    finished_at DateTime,",
      "    vins UInt64,",
      "    rows_stored UInt64",
  });
  s += "\n) ENGINE = ";
  s += engine;
  s += "\nORDER BY (window_end, state, attempt)";
  if (with_ttl) s += "\nTTL window_end + INTERVAL 90 DAY";
  return s;
}

std::string CostHourlyStatement(std::string_view head, std::string_view engine, bool with_ttl) {
  std::string s = std::string(head) + " (\n";
  s += JoinLines({
      "    vin String,",
      "    hour DateTime,",
      "    avg_cpu_cores Float64,",
      "    avg_memory_gb Float64,",
      "    total_cloud_cost_usd Float64,",
      "    total_onprem_cost_usd Float64,",
      "    sample_count UInt32",
  });
  s += "\n) ENGINE = ";
  s += engine;
  s += "\nORDER BY (vin, hour)";
  if (with_ttl) s += "\nTTL hour + INTERVAL 365 DAY";
  return s;
}

}  // namespace

ClusterTable MakeClusterTable(
    std::string_view table, std::string_view engine,
    const std::function<std::string(std::string_view head, std::string_view engine, bool with_ttl)>&
        statement,
    std::string_view cluster, std::string_view database, bool with_ttl) {
  const std::string db = clickhouse::QuoteIdentifier(database);
  const std::string local = std::string(table) + "_local";
  const std::string on_cluster = " ON CLUSTER " + clickhouse::QuoteLiteral(cluster);
  ClusterTable t;
  t.local = statement("CREATE TABLE IF NOT EXISTS " + db + "." + local + on_cluster,
                      std::string(engine) + "(" +
                          clickhouse::QuoteLiteral("/clickhouse/tables/{shard}/" +
                                                   std::string(database) + "." + local) +
                          ", '{replica}')",
                      with_ttl);
  t.distributed = "CREATE TABLE IF NOT EXISTS " + db + "." + std::string(table) + on_cluster +
                  " AS " + db + "." + local + "\nENGINE = Distributed(" +
                  clickhouse::QuoteLiteral(cluster) + ", " + clickhouse::QuoteLiteral(database) +
                  ", " + clickhouse::QuoteLiteral(local) + ", cityHash64(vin))";
  return t;
}

std::string CostMetricsTableStatement(bool with_ttl) {
  return CostMetricsStatement("CREATE TABLE IF NOT EXISTS vin_cost_metrics", "MergeTree()",
                              with_ttl);
}

std::string CostHourlyTableStatement(bool with_ttl) {
  return CostHourlyStatement("CREATE TABLE IF NOT EXISTS vin_cost_hourly", "SummingMergeTree()",
                             with_ttl);
}

std::string CostWindowsTableStatement(bool with_ttl) {
  return CostWindowsStatement("CREATE TABLE IF NOT EXISTS vin_cost_windows", "MergeTree()",
                              with_ttl);
}

std::string CostWindowsClusterStatement(std::string_view cluster, std::string_view database,
                                        bool with_ttl) {
  // No {shard} in the path: the nodes of every shard are replicas of the one table.
  return CostWindowsStatement(
      "CREATE TABLE IF NOT EXISTS " + clickhouse::QuoteIdentifier(database) +
          ".vin_cost_windows ON CLUSTER " + clickhouse::QuoteLiteral(cluster),
      "ReplicatedMergeTree(" +
          clickhouse::QuoteLiteral("/clickhouse/tables/all/" + std::string(database) +
                                   ".vin_cost_windows") +
          ", '{replica}')",
      with_ttl);
}

std::string WindowInsertStatement(absl::Time end) {
  return "INSERT INTO vin_cost_metrics /* cost window " + std::to_string(absl::ToUnixSeconds(end)) +
         " */";
}

ClusterTable CostMetricsClusterTable(std::string_view cluster, std::string_view database,
                                     bool with_ttl) {
  return MakeClusterTable("vin_cost_metrics", "ReplicatedMergeTree", CostMetricsStatement, cluster,
                          database, with_ttl);
}

ClusterTable CostHourlyClusterTable(std::string_view cluster, std::string_view database,
                                    bool with_ttl) {
  return MakeClusterTable("vin_cost_hourly", "ReplicatedSummingMergeTree", CostHourlyStatement,
                          cluster, database, with_ttl);
}

coro::Task<std::expected<bool, errors::Error>> ClusterKnown(clickhouse::Conn& local,
                                                            std::string cluster) {
  std::vector<Param> args{Param(std::move(cluster))};
  clickhouse::Row row = co_await local.QueryRow(
      "SELECT count() FROM system.clusters WHERE cluster = ?", std::move(args));
  uint64_t hosts = 0;
  if (errors::Error err = row.Scan({&hosts})) co_return std::unexpected(err);
  co_return hosts > 0;
}

coro::Task<TableCreation> CreateTables(clickhouse::Conn& local, std::string_view cluster) {
  TableCreation result;
  // The handshake tells the server's version. When no connection can be made, that is
  // the failure of the first table's creation: its statement could not be sent either.
  auto server = co_await local.Server();
  if (!server) {
    result.err = errors::Wrap(server.error(), "failed to create vin_cost_metrics table");
    co_return result;
  }
  const bool with_ttl = SupportsTtl(*server);
  result.without_ttl = !with_ttl;

  // Over a cluster a table may take several statements, the replicated table first.
  struct Table {
    std::string name;
    std::vector<std::string> statements;
  };
  std::vector<Table> tables;
  if (cluster.empty()) {
    tables = {{"vin_cost_metrics", {CostMetricsTableStatement(with_ttl)}},
              {"vin_cost_hourly", {CostHourlyTableStatement(with_ttl)}},
              {"vin_cost_windows", {CostWindowsTableStatement(with_ttl)}}};
  } else {
    const std::string& database = local.options().database;
    ClusterTable m = CostMetricsClusterTable(cluster, database, with_ttl);
    ClusterTable h = CostHourlyClusterTable(cluster, database, with_ttl);
    tables = {{"vin_cost_metrics", {std::move(m.local), std::move(m.distributed)}},
              {"vin_cost_hourly", {std::move(h.local), std::move(h.distributed)}},
              {"vin_cost_windows", {CostWindowsClusterStatement(cluster, database, with_ttl)}}};
  }
  for (NamedStatements& t : RollupStatements(cluster, local.options().database, with_ttl)) {
    tables.push_back({std::move(t.name), std::move(t.statements)});
  }
  for (const Table& table : tables) {
    for (const std::string& statement : table.statements) {
      if (errors::Error err = co_await local.Exec(statement)) {
        result.err = errors::Wrap(err, "failed to create " + table.name + " table");
        co_return result;
      }
    }
  }
  co_return result;
}

}  // namespace internal

coro::Task<Store> InitClickhouse(StoreConfig config, StoreObservers observers) {
  std::shared_ptr<clickhouse::Conn> local;
  if (auto conn = clickhouse::Conn::Open(HandleOptions(config.local, config, observers.local))) {
    local = std::move(*conn);
    WatchPool(observers, "local", local);
    logger::Info().Msg("Local ClickHouse connection initialized");
  } else {
    logger::Error().Err(conn.error()).Msg("Failed to connect to local ClickHouse");
  }

  // The remote store is optional: without a host there is no handle, and every collection
  // fails for want of one.
  std::shared_ptr<clickhouse::Conn> remote;
  if (!config.remote.host.empty()) {
    if (auto conn =
            clickhouse::Conn::Open(HandleOptions(config.remote, config, observers.remote))) {
      remote = std::move(*conn);
      WatchPool(observers, "remote", remote);
      logger::Info().Msg("Remote ClickHouse connection initialized");
    } else {
      logger::Error().Err(conn.error()).Msg("Failed to connect to remote ClickHouse");
    }
  }

  Store store(std::move(local), std::move(remote), std::move(config.cluster));
  if (store.local_) store.local_probe_ = OpenProbe(*store.local_);
  if (store.remote_) store.remote_probe_ = OpenProbe(*store.remote_);
  // A cluster the server does not have is a setting that cannot work: every ON CLUSTER
  // statement would fail, and every report and insert with it.
  if (store.local_ && !store.cluster_.empty()) {
    auto known = co_await internal::ClusterKnown(*store.local_, store.cluster_);
    if (known && !*known) {
      store.cluster_refusal_ =
          errors::New("CLICKHOUSE_CLUSTER=\"" + store.cluster_ +
                      "\": must be a cluster of the local server's configuration");
      co_return store;
    }
  }
  if (store.local_) {
    store.tables_pending_ = std::make_shared<std::atomic<bool>>(true);
    (void)co_await store.RetryTableCreation();  // logged there; the store keeps it pending
    // A store whose roll-ups were filled before reads them from its first report on; one
    // that cannot tell yet learns it from Maintain.
    if (!store.TablesPending()) (void)co_await store.RefreshState();
  }
  co_return store;
}

coro::Task<errors::Error> Store::RetryTableCreation() const {
  if (!TablesPending()) co_return errors::Error();
  const internal::TableCreation created = co_await internal::CreateTables(*local_, cluster_);
  if (created.without_ttl) {
    logger::Error().Msg("Local ClickHouse does not support TTL, samples will not expire");
  }
  if (created.err) {
    logger::Error().Err(created.err).Msg("Failed to create tables");
    co_return created.err;
  }
  tables_pending_->store(false);
  co_return errors::Error();
}

std::vector<clickhouse::Setting> Store::InsertSettings() const {
  // The server gathers an insert's blocks into parts of this many rows before it writes
  // one (about a million by default): smaller parts let it write while a streamed cycle
  // is still sending, instead of all at the end.
  std::vector<clickhouse::Setting> settings{{"min_insert_block_size_rows", 262144}};
  if (!cluster_.empty()) {
    // Without it a Distributed table queues the rows and answers at once: a cycle could
    // report success before a shard has them, and lose them with the node.
    settings.push_back({"insert_distributed_sync", 1});
    // A window collected again after its first attempt was cleared sends the blocks that
    // attempt sent, and a replicated table would drop them as already stored: the clear is
    // what keeps a window from being stored twice, not the block checksums.
    settings.push_back({"insert_deduplicate", 0});
  }
  return settings;
}

coro::Task<errors::Error> Store::PingLocal(absl::Duration timeout) const {
  if (!local_) co_return internal::LocalNotConnected();
  clickhouse::Conn& conn = local_probe_ ? *local_probe_ : *local_;
  auto rows = co_await conn.Probe(kLocalTableProbe, timeout);
  if (!rows) co_return rows.error();
  if (*rows == 0) co_return errors::New("local table vin_cost_metrics is missing");
  co_return errors::Error();
}

coro::Task<errors::Error> Store::PingRemote(absl::Duration timeout) const {
  if (!remote_) co_return RemoteNotConnected();
  co_return co_await (remote_probe_ ? *remote_probe_ : *remote_).Ping(timeout);
}

coro::Task<std::expected<CostRecordWriter, errors::Error>> Store::OpenCostRecordWriter(
    std::optional<absl::Time> window) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  const std::string statement =
      window ? internal::WindowInsertStatement(*window) : "INSERT INTO vin_cost_metrics";
  auto batch = co_await local_->PrepareBatch(statement, InsertSettings());
  if (!batch) co_return std::unexpected(batch.error());
  batch->Reserve(CostRecordWriter::kBlockRows);
  co_return CostRecordWriter(std::move(*batch));
}

coro::Task<errors::Error> CostRecordWriter::Write(std::span<const CostRecord> samples) {
  for (const CostRecord& r : samples) {
    if (auto err = batch_.Append(CostRow(r))) co_return err;
    if (batch_.Rows() >= kBlockRows) {
      if (auto err = co_await batch_.SendBlock()) co_return err;
    }
  }
  co_return errors::Error();
}

coro::Task<errors::Error> CostRecordWriter::Close() {
  errors::Error err = co_await batch_.Send();
  closed_ = !err;
  co_return err;
}

coro::Task<std::expected<ActivityStream, errors::Error>> Store::StreamActiveVins(Instant from,
                                                                                 Instant to) const {
  if (!remote_) co_return std::unexpected(RemoteNotConnected());

  std::vector<Param> args{Param(from), Param(to)};
  auto rows = co_await remote_->Query(kActiveVins, std::move(args));
  if (!rows) co_return std::unexpected(errors::Wrap(rows.error(), "failed to query active VINs"));
  co_return ActivityStream(std::move(*rows));
}

ActivityStream::ActivityStream(clickhouse::Rows rows) : rows_(std::move(rows)) {
  // FixedString(N), also inside LowCardinality or Nullable.
  const std::vector<std::string>& types = rows_.ColumnTypes();
  fixed_string_vin_ = !types.empty() && types[0].find("FixedString(") != std::string::npos;
}

void ActivityStream::Skip(uint64_t& count, errors::Error err) {
  if (skipped_.Total() == 0) first_skip_error_ = std::move(err);
  ++count;
}

coro::Task<std::expected<std::span<VinActivity>, errors::Error>> ActivityStream::Next() {
  if (failed_) co_return std::unexpected(failed_);
  // A block whose rows were all left out is no end: read on.
  std::size_t n = 0;
  while (n == 0) {
    if (!co_await rows_.Next()) {
      if (const errors::Error& err = rows_.Err()) {
        failed_ = errors::Wrap(err, "failed to query active VINs");
        co_return std::unexpected(failed_);
      }
      break;
    }
    // The rows of the block that has arrived, into records kept from earlier blocks so
    // that their strings are reused.
    do {
      if (n == block_.size()) block_.emplace_back();
      VinActivity& a = block_[n];
      if (errors::Error err = rows_.Scan({&a.vin, &a.message_count, &a.last_seen})) {
        Skip(skipped_.unreadable, std::move(err));
        continue;
      }
      if (fixed_string_vin_) {
        const std::size_t end = a.vin.find_last_not_of('\0');
        a.vin.resize(end == std::string::npos ? 0 : end + 1);
      }
      switch (records::CheckVin(a.vin)) {
        case records::VinFault::kNone:
          ++n;
          break;
        case records::VinFault::kEmpty:
          Skip(skipped_.empty, errors::New("the VIN is empty"));
          break;
        case records::VinFault::kTooLong:
          Skip(skipped_.too_long,
               errors::New("a VIN of " + std::to_string(a.vin.size()) + " bytes, more than " +
                           std::to_string(records::kMaxVinBytes)));
          break;
        case records::VinFault::kInvalidUTF8:
          Skip(skipped_.invalid_utf8, errors::New("the VIN is not valid UTF-8"));
          break;
      }
    } while (rows_.NextBuffered());
  }
  co_return std::span<VinActivity>(block_.data(), n);
}

}  // namespace store
