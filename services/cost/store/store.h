// The cost store: the handles to the local and the remote ClickHouse server, the local
// schema, and the operations over them: start-up (InitClickhouse) and the table creation it
// may leave waiting (RetryTableCreation), the readiness probes (PingLocal, PingRemote), the
// collection's read of the remote activity (StreamActiveVins) and write of cost samples
// (OpenCostRecordWriter), the collected windows (LoadWindows, StartWindow, FinishWindow,
// ClearWindow, LastDoneWindow), and the reports (GetVinCostSummary, GetFleetCostSummary,
// GetVins, GetCostSeries, GetLatestBands) and the roll-ups they read (RefreshState,
// FillRollups, ReconcileRollups, Maintain). The records they exchange are
// services/cost/records'.
//
// Collected windows: vin_cost_windows holds a row for each attempt at a collection window
// as it starts and one when the window is done. The reports count a window's samples only
// once it is done: every window the table lists as started and not done is left out, so a
// window being written, or left half-written by a process that died, never shows.
// Samples at an instant the table does not list (written before it existed, or by other
// tools) count as they are.
//
// The entry builds one Store with InitClickhouse and hands copies of it to the collector and
// the handlers; a copy shares the handles. The probes, reads and writes neither log nor
// retry: they return their failure as a value and leave logging to their callers. Start-up
// and table creation are the exceptions: they log what they did and what failed, and tables
// that start-up could not create wait for the next RetryTableCreation, which the collector
// makes once a cycle. Each statement takes its own connection from the handle's pool, so any
// number of coroutines may call the operations at once. Instants are sent at whole-second
// precision; instants read back carry the server's own zone.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/records/records.h"

namespace store {

// A column of a local table.
struct Column {
  std::string_view name;
  std::string_view type;
};

// The columns of vin_cost_metrics in table order. The CREATE statement lists them, and
// CostRow gives a record's values in this order for every batch written into the table.
inline constexpr std::array<Column, 7> kCostMetricsColumns = {{
    {"vin", "String"},
    {"timestamp", "DateTime"},
    {"cpu_cores", "Float64"},
    {"memory_gb", "Float64"},
    {"cloud_cost_usd", "Float64"},
    {"onprem_cost_usd", "Float64"},
    {"pod_count", "UInt32"},
}};

// The names of kCostMetricsColumns, as a batch reports a table's columns.
std::vector<std::string> CostMetricsColumnNames();

// One record as a row of vin_cost_metrics. The VIN is a view of `r`'s, valid while `r` is.
std::array<clickhouse::Value, kCostMetricsColumns.size()> CostRow(const records::CostRecord& r);

// Rows of the activity query left out, by why.
struct SkippedRows {
  uint64_t unreadable = 0;  // the row could not be scanned (a null VIN, a VIN that is no text)
  // The VIN's faults (records::CheckVin), after a FixedString VIN's NUL padding is stripped.
  uint64_t empty = 0;
  uint64_t too_long = 0;
  uint64_t invalid_utf8 = 0;

  uint64_t Total() const { return unreadable + empty + too_long + invalid_utf8; }
};

// The rows of the activity query as they arrive (Store::StreamActiveVins), so that a
// collection prices and stores them block by block instead of holding the whole fleet.
// Abandoning it midway closes its connection.
class ActivityStream {
 public:
  ActivityStream() = default;

  // The rows that arrived next, at most one block of the server's, valid until the next
  // call; empty once the stream has ended. The VIN of a FixedString column comes without
  // the NUL bytes the server pads it with. Rows that cannot be read (a null VIN) and rows
  // whose VIN the service does not take (empty, longer than records::kMaxVinBytes, not
  // UTF-8) are left out and counted. An error that ends the stream early fails with
  // "failed to query active VINs: <cause>", and so does every call after it.
  [[nodiscard]] coro::Task<std::expected<std::span<records::VinActivity>, errors::Error>> Next();

  // Rows left out so far, in all and by why, and what was wrong with the first of them.
  uint64_t Skipped() const { return skipped_.Total(); }
  const SkippedRows& SkippedByReason() const { return skipped_; }
  const errors::Error& FirstSkipError() const { return first_skip_error_; }

 private:
  friend class Store;
  explicit ActivityStream(clickhouse::Rows rows);

  // Counts the row that `err` left out under `count`.
  void Skip(uint64_t& count, errors::Error err);

  clickhouse::Rows rows_;
  bool fixed_string_vin_ = false;            // the VIN column is a FixedString(N): NUL-padded
  std::vector<records::VinActivity> block_;  // reused block after block
  SkippedRows skipped_;
  errors::Error first_skip_error_;
  errors::Error failed_;
};

// Cost samples written into vin_cost_metrics by one INSERT whose rows travel in blocks of
// kBlockRows (Store::OpenCostRecordWriter): the writer holds one block, not the fleet. The
// local store keeps what reached it even when the INSERT fails later; Stored() says how
// much that is. Abandoning it before Close ends the INSERT early and closes its connection.
class CostRecordWriter {
 public:
  static constexpr std::size_t kBlockRows = 65536;

  CostRecordWriter() = default;

  // Adds `samples`, sending each block as it fills. A failure abandons the INSERT.
  [[nodiscard]] coro::Task<errors::Error> Write(std::span<const records::CostRecord> samples);
  // Sends what waits and ends the INSERT: on success every record written is stored.
  [[nodiscard]] coro::Task<errors::Error> Close();

  // Records written so far.
  uint64_t Written() const { return batch_.RowsSent() + batch_.Rows(); }
  // Records that reached the local store: all written ones once Close has succeeded;
  // otherwise those of the blocks sent before the end or the failure (a server that
  // failed may have kept fewer of them).
  uint64_t Stored() const { return closed_ ? Written() : batch_.RowsSent(); }

 private:
  friend class Store;
  explicit CostRecordWriter(clickhouse::Batch batch) : batch_(std::move(batch)) {}

  clickhouse::Batch batch_;
  bool closed_ = false;
};

// What vin_cost_windows records of one window.
struct WindowRecord {
  absl::Time end;         // the window's end, the timestamp of its samples
  bool done = false;      // some attempt finished it
  uint32_t attempts = 0;  // attempts started so far, and so the number of the next one
};

// The newest state of the collected windows, by which a reader tells whether the reports'
// samples have changed: any window done since changes `last_finished` or `count`.
struct DoneWindows {
  absl::Time newest_end;     // the end of the newest window that is done
  absl::Time last_finished;  // when the most recent window (of any end) was finished
  uint64_t count = 0;        // done windows recorded (a window finished twice counts twice)
};

// The most buckets one series may have.
inline constexpr int64_t kMaxSeriesBuckets = 10000;

// The buckets of a range: from the one holding `from` to the one holding `to`.
struct SeriesBuckets {
  int64_t first_start = 0;  // Unix seconds
  int64_t count = 0;        // 0 when `to` lies before the bucket of `from`
  int64_t step_seconds = 0;
};
SeriesBuckets SeriesBucketsOf(const timeutil::Instant& from, const timeutil::Instant& to,
                              records::SeriesStep step);

// Absent when `from`..`to` has at most kMaxSeriesBuckets buckets of `step`; otherwise
// "range too long: N buckets of one hour, at most 10000 a request (choose a shorter range or
// step=day)", the text the API answers with.
errors::Error CheckSeriesRange(const timeutil::Instant& from, const timeutil::Instant& to,
                               records::SeriesStep step);

// Where one handle connects, and as whom. Host and port are joined verbatim into the
// handle's address ("host:port"): an IPv6 literal comes in brackets, and a port that is no
// number fails the first statement rather than the opening.
struct HandleConfig {
  std::string host;
  std::string port = "9000";
  std::string user = "default";
  std::string password;  // never logged, never part of an error text
  std::string database = "default";
  // Set: the store is spoken to over TLS with this context (clickhouse::Options::tls).
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// What InitClickhouse opens.
struct StoreConfig {
  HandleConfig local{.host = "localhost"};
  HandleConfig remote;  // an empty host: no remote store
  // A cluster of the local server's configuration, over which the local tables are made;
  // empty: one server.
  std::string cluster;
  // Both handles: name resolution, connect and handshake of a new connection together, and
  // the longest single wait of a statement (clickhouse::Options).
  absl::Duration dial_timeout = absl::Seconds(30);
  absl::Duration read_timeout = absl::Seconds(300);
};

// Who is told what the handles do, for the service's metrics; each may be empty.
struct StoreObservers {
  // Told of every statement and slot wait of the local or the remote handle.
  std::shared_ptr<clickhouse::Observer> local;
  std::shared_ptr<clickhouse::Observer> remote;
  // Given each handle that opened ("local", "remote") and a reading of its pool.
  std::function<void(std::string_view handle, std::function<clickhouse::PoolStats()> stats)>
      watch_pool;
};

// The local and the remote handle. Either may be absent (null): an operation that needs an
// absent handle fails at once with "local clickhouse not connected" or "remote clickhouse
// not connected". Copies share the handles and the state below.
//
// The local store is one server, or a cluster of the local server's configuration: then
// vin_cost_metrics, vin_cost_hourly and the roll-ups are Distributed tables over replicated
// tables of the same name with "_local" appended, and every insert returns only once each
// shard has its rows. The statements that read and write them are the same either way.
//
// Roll-ups (rollups.h): vin_cost_by_hour and vin_cost_by_day, kept by materialized views
// as samples are written. The reports read them once they hold every sample, which a store
// learns from vin_cost_rollup_fill (RefreshState): then whole UTC days come from the daily
// roll-up, whole hours from the hourly one and the rest of the range from the samples, in
// one statement. Until then, and for a vehicle's own reports over the samples' last
// kSamplesKeptDays, the reports read the samples. Answers are the same either way, to the
// last bit for counts and times and to about 1e-15 relative for sums and averages (the
// server adds in another order); the roll-ups' longer TTL answers ranges whose samples
// have expired. The views see every row written and no deletion, so the collected windows
// decide what the roll-ups may answer: an hour holding a window started and not done is
// read from the samples (which leave that window out), and ClearWindow makes the hour and
// day of the window it clears again from the samples left, before the window can be done.
class Store {
 public:
  // How long the samples are kept (their TTL); a vehicle's own reports read the samples of
  // the days since then, and the roll-ups before.
  static constexpr int kSamplesKeptDays = 90;

  // A store without handles.
  Store() = default;
  Store(std::shared_ptr<clickhouse::Conn> local, std::shared_ptr<clickhouse::Conn> remote,
        std::string cluster = {});

  const std::shared_ptr<clickhouse::Conn>& local() const { return local_; }
  const std::shared_ptr<clickhouse::Conn>& remote() const { return remote_; }
  // The local store's cluster; empty for one server.
  const std::string& cluster() const { return cluster_; }

  // Absent unless InitClickhouse found that the local server has no cluster of the name
  // StoreConfig::cluster gives: then the error names the setting, as a refused setting's
  // does, nothing was created, and the entry ends the start-up with it. A server that could
  // not be asked leaves it absent (the table creation that waits then fails on its own).
  const errors::Error& ClusterRefusal() const { return cluster_refusal_; }

  // Whether the local tables still wait to be created: InitClickhouse made this store and
  // could not create them, and no RetryTableCreation has since. A store made from its
  // handles leaves the schema to its maker, so nothing waits in it.
  bool TablesPending() const { return tables_pending_ && tables_pending_->load(); }
  // When the tables wait, creates them as InitClickhouse does (the same statements, ON
  // CLUSTER alike, TTL as the server's version allows then) and logs as it does: the TTL
  // line for a server without TTL, "Failed to create tables" with the error on failure.
  // Returns that failure; absent once nothing waits. For a local store that comes up after
  // the service: the collector calls it at the start of each cycle, one cycle at a time.
  [[nodiscard]] coro::Task<errors::Error> RetryTableCreation() const;

  // The readiness checks' probes, each all within `timeout` (the wait for its connection,
  // the dial and the reply together; no connection is held past it). The local one asks
  // whether vin_cost_metrics is there, and fails with "local table vin_cost_metrics is
  // missing" when the server answers that it is not; the remote one sends "SELECT 1".
  // InitClickhouse gives each store a connection of its own for them, beside the handle's
  // pool, so that statements holding every slot of the pool (a report load, a store that
  // stopped answering them) do not hold the probes up; a store made from its handles
  // probes over them.
  [[nodiscard]] coro::Task<errors::Error> PingLocal(absl::Duration timeout) const;
  [[nodiscard]] coro::Task<errors::Error> PingRemote(absl::Duration timeout) const;

  // Opens a writer of cost samples into vin_cost_metrics: one INSERT, sent block by block.
  // Given the end of the window the samples belong to, the INSERT is marked with it, so
  // that ClearWindow can tell when no insert of that window runs any more.
  [[nodiscard]] coro::Task<std::expected<CostRecordWriter, errors::Error>> OpenCostRecordWriter(
      std::optional<absl::Time> window = std::nullopt) const;

  // Per-VIN message counts of vehicle_signal with `from` < timestamp <= `to` (so that
  // windows that meet count each message once), as the rows arrive. Fails with "failed to
  // query active VINs: <cause>" when the statement fails; a result that ends early (a cut
  // connection, a server exception part-way) fails the stream's Next the same way.
  [[nodiscard]] coro::Task<std::expected<ActivityStream, errors::Error>> StreamActiveVins(
      timeutil::Instant from, timeutil::Instant to) const;

  // The windows vin_cost_windows records with an end after `after`, oldest first. On a
  // cluster the node first fetches what the other nodes wrote (SYSTEM SYNC REPLICA), so
  // that a collector started on any node sees every window another one recorded.
  [[nodiscard]] coro::Task<std::expected<std::vector<WindowRecord>, errors::Error>> LoadWindows(
      absl::Time after) const;
  // The newest done window and when the last one was finished; absent when none is done.
  [[nodiscard]] coro::Task<std::expected<std::optional<DoneWindows>, errors::Error>>
  LastDoneWindow() const;
  // The newest timestamp in vin_cost_metrics; absent when it holds no sample.
  [[nodiscard]] coro::Task<std::expected<std::optional<absl::Time>, errors::Error>> NewestSample()
      const;
  // Records that attempt `attempt` at the window ending at `end` started at `started`: from
  // here until FinishWindow the reports leave the window out.
  [[nodiscard]] coro::Task<errors::Error> StartWindow(absl::Time end, uint32_t attempt,
                                                      absl::Time started) const;
  // Records the window ending at `end` done by that attempt: `vins` VINs were active in it
  // and `rows_stored` samples were stored. From here on the reports count it.
  [[nodiscard]] coro::Task<errors::Error> FinishWindow(absl::Time end, uint32_t attempt,
                                                       absl::Time started, absl::Time finished,
                                                       uint64_t vins, uint64_t rows_stored) const;
  // Removes every sample of the window ending at `end`, for a window an attempt left
  // unfinished, and returns how many there were. It first waits until no insert of the
  // window runs on the local server (the server stores what an insert whose client went
  // away had sent, so a dead process's insert can still be writing), then deletes the
  // window's rows (a mutation, on every shard of a cluster) and waits until none is left;
  // then it makes the roll-ups' hour and day of the window again from the samples left
  // (they had kept the rows deleted), so that once the window is done they hold it once.
  // Fails when that takes longer than `wait`; the deletion goes on, and the next call waits
  // for it rather than starting another.
  [[nodiscard]] coro::Task<std::expected<uint64_t, errors::Error>> ClearWindow(
      absl::Time end, absl::Duration wait) const;

  // The report operations below count the samples of done windows only (see Collected
  // windows above), and take the context of the request they answer: their
  // statements are tied to it (clickhouse.h), so that a request that is cancelled or runs
  // out of time stops them on the server and fails with "clickhouse: statement cancelled:
  // <why>" (or "clickhouse: statement not sent: <why>"). Without one they run to their end.

  // One VIN's samples with `from` <= timestamp <= `to`. Fails with clickhouse::ErrNoRows()
  // ("sql: no rows in result set") when the VIN has none there.
  [[nodiscard]] coro::Task<std::expected<records::VinCostSummary, errors::Error>> GetVinCostSummary(
      std::string vin, timeutil::Instant from, timeutil::Instant to, coro::Context ctx = {}) const;

  // Whether the reports read the roll-ups: their first fill is done, as RefreshState or
  // FillRollups found. False for a store without a local handle.
  bool RollupsReady() const { return state_ && state_->rollups_ready.load(); }
  // Reads whether the roll-ups' first fill is done.
  [[nodiscard]] coro::Task<errors::Error> RefreshState() const;
  // The first fill: adds to the roll-ups what the samples held before their views existed,
  // unless it is done or another process fills them (vin_cost_rollup_fill holds a claim or
  // progress of the last kFillStaleAfter; the earliest of claims made at once wins). An
  // hour of samples at a time (memory bounded by the VINs of an hour), each hour's roll-up
  // reconciled with its samples, then each day's with its hours; logs "Filling cost
  // roll-ups from the samples" and "Filled cost roll-ups". Once done the reports read them.
  [[nodiscard]] coro::Task<errors::Error> FillRollups() const;
  // Makes the roll-ups' hours and days that hold `from`..`to` equal to their samples
  // again, for samples deleted or written around the views: the difference of each bucket
  // whose count or cost differs is added as one more row of states. The bucket's first and
  // last time stay the widest the roll-up has seen.
  [[nodiscard]] coro::Task<errors::Error> ReconcileRollups(timeutil::Instant from,
                                                           timeutil::Instant to) const;
  // Keeps the state the reports follow: RefreshState every `every`, and FillRollups once
  // it is due and not claimed. A failure is logged, "Failed to keep the cost roll-ups", once
  // until a round succeeds. Never ends; the entry runs it on one I/O thread.
  [[nodiscard]] coro::Task<void> Maintain(absl::Duration every) const;
  // A fill whose claim or progress is older than this has stopped; another may take it.
  static constexpr absl::Duration kFillStaleAfter = absl::Minutes(2);

  // All samples with `from` <= timestamp <= `to`, and the VINs ranked by their cloud cost
  // there, most expensive first and ties by VIN ascending (costs equal to 1e-10 USD tie),
  // so that pages of the ranking are stable: up to `limit` of them after the first `offset`.
  // Both are passed to the server as they are (a limit of 0 gives no top list; the server
  // refuses a negative one). Top-list rows that cannot be read are left out; a top list
  // whose result ends early fails the whole summary with the client's error.
  [[nodiscard]] coro::Task<std::expected<records::FleetCostSummary, errors::Error>>
  GetFleetCostSummary(timeutil::Instant from, timeutil::Instant to, int64_t limit,
                      int64_t offset = 0, coro::Context ctx = {}) const;

  // The VINs with samples in `from`..`to` that start with `prefix` (bytes compared, so case
  // counts; an empty prefix matches every VIN), in ascending order, up to `limit` of them
  // (passed to the server as it is), each with its sample count and cloud cost there.
  [[nodiscard]] coro::Task<std::expected<std::vector<records::VinListing>, errors::Error>> GetVins(
      timeutil::Instant from, timeutil::Instant to, std::string prefix, int64_t limit,
      coro::Context ctx = {}) const;

  // The samples with `from` <= timestamp <= `to` (of `vin` only, when given) summed per
  // bucket of `step`, in one statement; every bucket from the one holding `from` to the one
  // holding `to` is there, empty ones with zeros. With SeriesBreakdown::kBand each bucket
  // also has the same sums for the samples of each activity band. Fails with "range too
  // long: ..." and sends nothing when that is more than kMaxSeriesBuckets buckets.
  [[nodiscard]] coro::Task<std::expected<records::CostSeries, errors::Error>> GetCostSeries(
      timeutil::Instant from, timeutil::Instant to, records::SeriesStep step,
      std::optional<std::string> vin,
      records::SeriesBreakdown breakdown = records::SeriesBreakdown::kNone,
      coro::Context ctx = {}) const;

  // Each VIN with samples in `from`..`to` once, in the band of its latest sample there
  // (costmodel::BandOfCPUCores), counted per band, indexed by records::BandIndex.
  [[nodiscard]] coro::Task<
      std::expected<std::array<uint64_t, records::kBands.size()>, errors::Error>>
  GetLatestBands(timeutil::Instant from, timeutil::Instant to, coro::Context ctx = {}) const;

 private:
  // Server settings of every insert into vin_cost_metrics.
  std::vector<clickhouse::Setting> InsertSettings() const;
  // Makes the hour and then the day of the roll-ups that hold `at` equal to their samples
  // again where they differ: their rows deleted (waited for until `deadline`), then made
  // from the samples (the day from its hours). For ClearWindow, whose deletion of a
  // window's samples the roll-ups' views do not see.
  coro::Task<errors::Error> RebuildRollupsAt(absl::Time at, absl::Time deadline) const;
  // Writes one row of vin_cost_windows.
  coro::Task<errors::Error> RecordWindow(absl::Time end, std::string_view state, uint32_t attempt,
                                         absl::Time started, absl::Time finished, uint64_t vins,
                                         uint64_t rows_stored) const;

  friend coro::Task<Store> InitClickhouse(StoreConfig config, StoreObservers observers);

  // What the copies of a store share beside the handles.
  struct State {
    std::atomic<bool> rollups_ready{false};
    std::string owner;  // names this process in vin_cost_rollup_fill
  };

  std::shared_ptr<clickhouse::Conn> local_;
  std::shared_ptr<clickhouse::Conn> remote_;
  // The probes' own connections (one each); null: probe over local_ and remote_.
  std::shared_ptr<clickhouse::Conn> local_probe_;
  std::shared_ptr<clickhouse::Conn> remote_probe_;
  std::string cluster_;
  errors::Error cluster_refusal_;
  std::shared_ptr<State> state_;
  // Shared by the copies: set while the tables wait to be created; null when nothing
  // can wait (no InitClickhouse, or no local handle).
  std::shared_ptr<std::atomic<bool>> tables_pending_;
};

// Opens the local handle of `config` and, when it names a remote host, the remote one, both
// with the waits `config` bounds and told to `observers`; then creates the local tables, ON
// CLUSTER when `config` names the local store's cluster (first asking the server whether it
// has that cluster: see Store::ClusterRefusal). Logs its failures and never stops
// the process: a handle that could not be opened is absent from the result, and tables
// that could not be created wait in it for RetryTableCreation. Runs its statements on the
// calling coroutine's executor.
[[nodiscard]] coro::Task<Store> InitClickhouse(StoreConfig config, StoreObservers observers = {});

// The schema's parts, for tests, and what the store's source files share.
namespace internal {

// The failure of an operation that needs the local handle when it is absent.
errors::Error LocalNotConnected();

// The condition every report adds after its range `timestamp BETWEEN ? AND ?`, with the
// same two instants again: no sample of a window that is started and not done. GLOBAL, so
// that a cluster decides with the initiating node's vin_cost_windows for every shard.
inline constexpr std::string_view kDoneWindowsOnly =
    "AND timestamp GLOBAL NOT IN (SELECT window_end FROM vin_cost_windows "
    "WHERE window_end BETWEEN ? AND ? GROUP BY window_end HAVING countIf(state = 'done') = 0)";

// Whether a server of this version accepts a table TTL clause (19.6 and later).
bool SupportsTtl(const clickhouse::ServerInfo& server);

// The CREATE TABLE statements of vin_cost_metrics, vin_cost_hourly and vin_cost_windows,
// with or without their TTL line.
std::string CostMetricsTableStatement(bool with_ttl);
std::string CostHourlyTableStatement(bool with_ttl);
std::string CostWindowsTableStatement(bool with_ttl);

// The statements that create one table over a cluster: the replicated table on every
// node, then the Distributed table over it.
struct ClusterTable {
  std::string local;
  std::string distributed;
};
// One table `table` over `cluster` in `database`: `table`_local made by `statement` (given
// the head "CREATE TABLE IF NOT EXISTS <db>.<table>_local ON CLUSTER <cluster>", the engine
// with its replication path and the TTL choice) replicated per shard with the servers'
// {shard} and {replica} macros, and the Distributed `table` over it, which puts each VIN's
// rows on one shard.
ClusterTable MakeClusterTable(
    std::string_view table, std::string_view engine,
    const std::function<std::string(std::string_view head, std::string_view engine, bool with_ttl)>&
        statement,
    std::string_view cluster, std::string_view database, bool with_ttl);
// vin_cost_metrics and vin_cost_hourly over `cluster`, in `database` on every node.
ClusterTable CostMetricsClusterTable(std::string_view cluster, std::string_view database,
                                     bool with_ttl);
ClusterTable CostHourlyClusterTable(std::string_view cluster, std::string_view database,
                                    bool with_ttl);
// vin_cost_windows over `cluster`: one replicated table whose replicas are every node, so
// that any node reads every window; there is no Distributed table over it.
std::string CostWindowsClusterStatement(std::string_view cluster, std::string_view database,
                                        bool with_ttl);

// The text that marks the insert of the samples of the window ending at `end`, as the
// statement starts; the server's list of running queries shows it.
std::string WindowInsertStatement(absl::Time end);

// Whether the server of `local` has the cluster `cluster` in its configuration
// (system.clusters); the error of the statement when it could not be asked.
[[nodiscard]] coro::Task<std::expected<bool, errors::Error>> ClusterKnown(clickhouse::Conn& local,
                                                                          std::string cluster);

// What CreateTables did.
struct TableCreation {
  errors::Error err;         // absent on success
  bool without_ttl = false;  // the server is too old for TTL, so the tables were made without
};

// Creates the local tables on `local` if they are missing: on that one server, or ON
// CLUSTER `cluster` when it is not empty (in the handle's database on every node).
[[nodiscard]] coro::Task<TableCreation> CreateTables(clickhouse::Conn& local,
                                                     std::string_view cluster = {});

}  // namespace internal

}  // namespace store
