// The roll-ups of the cost samples, and how a report's range is read from them.
//
// vin_cost_by_hour and vin_cost_by_day hold, per UTC hour or day, VIN and activity band,
// what the reports need of the samples there: their count, first and last time, and the
// sums of both costs, of the CPU cores and the memory (for the averages) and of the cloud
// cost's rank units (the exact integer sum the ranking orders by). They are AggregatingMergeTree
// tables of sum, min and max states, which merge exactly whatever the order of the parts.
// Materialized views on vin_cost_metrics (on a cluster, on each shard's local table, the
// roll-ups replicated per shard with Distributed tables over them) keep them as samples are
// written; what was stored before the views existed is added once by the first fill, and
// a roll-up that has drifted from its samples (samples deleted, a fill that raced a write) is
// put right by reconciling it, which adds the difference as one more row of states.
//
// A report's range (both ends included, at whole seconds) is split into the coarsest parts
// that are exact: whole UTC days from the daily roll-up, whole hours from the hourly one and
// the seconds at the edges from the samples, and read in one statement: each part grouped
// by the report's keys, then the parts together (internal::SourcesUnion). An hour that holds
// a collected window started and not done is read from the samples in the same statement
// (the roll-ups hold that window's rows; the samples' part leaves them out), decided by the
// server from vin_cost_windows as it runs the statement, as the samples' part decides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "services/cost/store/store.h"

namespace store::internal {

// One roll-up table: its name, the name and length of its bucket and its TTL.
struct Rollup {
  std::string_view table;
  std::string_view bucket;
  int64_t seconds;
  std::string_view ttl;  // the interval after which the server drops a bucket
};
inline constexpr Rollup kHourly{"vin_cost_by_hour", "hour", 3600, "INTERVAL 365 DAY"};
inline constexpr Rollup kDaily{"vin_cost_by_day", "day", 86400, "INTERVAL 5 YEAR"};
inline constexpr Rollup kRollups[] = {kHourly, kDaily};

// The multiplier of the cloud cost's rank units: the ranking sums round(cost * 1e10) as
// integers, so that vehicles with the same costs tie exactly.
inline constexpr std::string_view kRankScale = "10000000000";

// The band of the samples' `cpu` as costmodel::BandOfCPUCores decides it, 0 low to 2 high,
// as a statement's expression.
std::string BandOfCPUCoresSql(std::string_view cpu);

// The CREATE statements of one roll-up on one server: the table, then the materialized view
// vin_cost_metrics writes it through.
std::string RollupTableStatement(const Rollup& r, bool with_ttl);
std::string RollupViewStatement(const Rollup& r);
// The same over `cluster`, in `database` on every node: the replicated table per shard, the
// Distributed table over it, and the view on the shard's vin_cost_metrics_local.
struct ClusterRollup {
  std::string local;
  std::string distributed;
  std::string view;
};
ClusterRollup RollupClusterStatements(const Rollup& r, std::string_view cluster,
                                      std::string_view database, bool with_ttl);

// The table of the first fill's claims, progress and end (vin_cost_rollup_fill), on one
// server and over a cluster (one replicated table whose replicas are every node).
std::string RollupFillTableStatement();
std::string RollupFillClusterStatement(std::string_view cluster, std::string_view database);

// The statements that make one object of the schema, in order.
struct NamedStatements {
  std::string name;
  std::vector<std::string> statements;
};
// The roll-ups' part of the schema, on one server or over `cluster` (in `database` on every
// node), after vin_cost_metrics: each roll-up's table (and Distributed table) and view, then
// vin_cost_rollup_fill.
std::vector<NamedStatements> RollupStatements(std::string_view cluster, std::string_view database,
                                              bool with_ttl);

// The seconds [begin, end) of Unix time.
struct Span {
  int64_t begin = 0;
  int64_t end = 0;
  bool operator==(const Span&) const = default;
};

// Where each part of a range is read from.
struct RangePlan {
  std::vector<Span> samples;  // vin_cost_metrics
  std::vector<Span> hours;    // vin_cost_by_hour, whole hours
  std::vector<Span> days;     // vin_cost_by_day, whole days
  bool Empty() const { return samples.empty() && hours.empty() && days.empty(); }
};

struct PlanOptions {
  bool rollups = true;  // false: the samples alone
  bool days = true;     // false: no whole days (a series by hour)
  // Everything from this second on comes from the samples (a vehicle's own reports, whose
  // samples are fewer to read than the roll-ups' rows while they are kept).
  int64_t samples_from = INT64_MAX;
};

// The seconds `from`..`to` (both included; clamped to the DateTime range, as statements
// clamp them) split into whole days, whole hours and the rest, as `options` allow.
RangePlan PlanRange(int64_t from, int64_t to, const PlanOptions& options);

// What a report groups its parts by, and which sums it reads.
struct SourceShape {
  bool by_vin = false;
  bool by_band = false;
  int64_t bucket_seconds = 0;  // > 0: by bucket of this many seconds, as `bucket`
  // The columns: n (Int64 sample count) always; then each that is asked for, as named.
  bool first = false;  // t_first: DateTime
  bool last = false;   // t_last: DateTime
  bool costs = false;  // cloud, onprem: Float64
  bool usage = false;  // cpu, memory: Float64 sums
  bool rank = false;   // rank: Int64
  // A condition on `vin` of every part, with its one parameter: "vin = ?", or
  // "startsWith(vin, ?)"; empty for none.
  std::string vin_condition;
  std::string vin_argument;
};

// A statement's text and its parameters.
struct Statement {
  std::string text;
  std::vector<clickhouse::Param> args;
};

// The parts of `plan` read with `shape`, each grouped by the shape's keys, as one UNION ALL
// of subqueries (parenthesised, to follow FROM). `plan` must not be empty.
Statement SourcesUnion(const RangePlan& plan, const SourceShape& shape);

// The seconds of an instant as statements read it: its Unix seconds, clamped to the
// DateTime range.
int64_t StatementSeconds(const timeutil::Instant& t);

// The groups (bucket, VIN, band) of `r`'s buckets in `begin`..`end` (Unix seconds, both
// included) whose sample count or rank sum differs from their source's (the samples for
// the hourly roll-up, the hourly one for the daily), each as the difference that makes it
// equal: an INSERT ... SELECT into `r`, or with `count_only` a SELECT of how many there are.
Statement ReconcileStatement(const Rollup& r, int64_t begin, int64_t end, bool count_only);

// The rows of `r`'s buckets in `begin`..`end` (Unix seconds, both included) made again from
// their source (the samples for the hourly roll-up, the hourly one for the daily), as an
// INSERT ... SELECT, for buckets whose rows were deleted first.
Statement RebuildStatement(const Rollup& r, int64_t begin, int64_t end);

// Names this process among those that may fill the roll-ups: host, process id and a
// random number, the same for the life of the process.
const std::string& ProcessOwner();

}  // namespace store::internal
