#include "services/cost/store/rollups.h"

#include <algorithm>
#include <array>
#include <unistd.h>

#include <charconv>
#include <random>
#include <string>
#include <utility>

#include "services/cost/costmodel/costmodel.h"

namespace store::internal {

namespace {

constexpr int64_t kMaxDateTime = 4294967295;  // 2106-02-07 06:28:15 UTC

// `v` as a literal the server reads back as the same double: the shortest text that does.
std::string DoubleLiteral(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

int64_t FloorTo(int64_t t, int64_t step) { return t / step * step; }  // t >= 0
int64_t CeilTo(int64_t t, int64_t step) { return FloorTo(t + step - 1, step); }

void Add(std::vector<Span>& spans, int64_t begin, int64_t end) {
  if (begin >= end) return;
  if (!spans.empty() && spans.back().end == begin) {
    spans.back().end = end;
  } else {
    spans.push_back({begin, end});
  }
}

// The columns of a roll-up after its bucket, vin and band: each a state, with the function
// that makes it from the samples and the one that reads it.
struct StateColumn {
  std::string_view name;
  std::string_view type;
  std::string_view state;  // of the sample's columns
};
constexpr StateColumn kStateColumns[] = {
    {"samples", "AggregateFunction(sum, Int64)", "sumState(toInt64(1))"},
    {"first_at", "AggregateFunction(min, DateTime)", "minState(timestamp)"},
    {"last_at", "AggregateFunction(max, DateTime)", "maxState(timestamp)"},
    {"cloud_sum", "AggregateFunction(sum, Float64)", "sumState(cloud_cost_usd)"},
    {"onprem_sum", "AggregateFunction(sum, Float64)", "sumState(onprem_cost_usd)"},
    {"cpu_sum", "AggregateFunction(sum, Float64)", "sumState(cpu_cores)"},
    {"memory_sum", "AggregateFunction(sum, Float64)", "sumState(memory_gb)"},
    {"cloud_rank", "AggregateFunction(sum, Int64)", ""},
};

std::string RankOf(std::string_view cost) {
  return "toInt64(round(" + std::string(cost) + " * " + std::string(kRankScale) + "))";
}

// The bucket of a sample's timestamp in roll-up `r`, as the roll-up stores it.
std::string BucketOf(const Rollup& r, std::string_view time) {
  return "toDateTime(intDiv(toUInt32(" + std::string(time) + "), " + std::to_string(r.seconds) +
         ") * " + std::to_string(r.seconds) + ")";
}

std::string TableBody(const Rollup& r, std::string_view head, std::string_view engine,
                      bool with_ttl) {
  std::string s = std::string(head) + " (\n    " + std::string(r.bucket) +
                  " DateTime,\n    vin String,\n    band UInt8";
  for (const StateColumn& c : kStateColumns) {
    s += ",\n    " + std::string(c.name) + " " + std::string(c.type);
  }
  s += "\n) ENGINE = " + std::string(engine) + "\nPARTITION BY toYYYYMM(" + std::string(r.bucket) +
       ")\nORDER BY (" + std::string(r.bucket) + ", vin, band)";
  if (with_ttl) s += "\nTTL " + std::string(r.bucket) + " + " + std::string(r.ttl);
  return s;
}

// The roll-up rows of `r` made from the samples of `source` that `where` selects (none:
// every one), grouped as the roll-up holds them.
std::string RollupSelect(const Rollup& r, std::string_view source, std::string_view where) {
  std::string s = "SELECT\n" + BucketOf(r, "timestamp") + " AS " + std::string(r.bucket) +
                  ",\nvin,\n" + BandOfCPUCoresSql("cpu_cores") + " AS band";
  for (const StateColumn& c : kStateColumns) {
    const std::string state =
        c.state.empty() ? "sumState(" + RankOf("cloud_cost_usd") + ")" : std::string(c.state);
    s += ",\n" + state + " AS " + std::string(c.name);
  }
  s += "\nFROM " + std::string(source);
  if (!where.empty()) s += "\nWHERE " + std::string(where);
  s += "\nGROUP BY " + std::string(r.bucket) + ", vin, band";
  return s;
}

std::string ViewBody(const Rollup& r, std::string_view head, std::string_view target,
                     std::string_view source) {
  return std::string(head) + " TO " + std::string(target) + " AS\n" + RollupSelect(r, source, "");
}

std::string FillBody(std::string_view head, std::string_view engine) {
  return std::string(head) +
         " (\n    event String,\n    at DateTime,\n    owner String\n) ENGINE = " +
         std::string(engine) + "\nORDER BY at";
}

// The seconds `spans` cover, as a condition on `column`.
std::string SpansCondition(std::string_view column, const std::vector<Span>& spans,
                           std::vector<clickhouse::Param>& args) {
  std::string s;
  for (const Span& span : spans) {
    if (!s.empty()) s += " OR ";
    s += std::string(column) + " BETWEEN toDateTime(?) AND toDateTime(?)";
    args.emplace_back(span.begin);
    args.emplace_back(span.end - 1);
  }
  return spans.size() > 1 ? "(" + s + ")" : s;
}

// The buckets of `seconds` (a second, an hour or a day) that hold a collected window started and
// not done with an end in [begin, end), as a subquery for GLOBAL IN: GLOBAL, so that a cluster
// decides with the initiating node's vin_cost_windows for every shard, as the samples'
// own condition does.
std::string NotDoneBuckets(int64_t seconds, int64_t begin, int64_t end,
                           std::vector<clickhouse::Param>& args) {
  const std::string step = std::to_string(seconds);
  args.emplace_back(begin);
  args.emplace_back(end - 1);
  return "(SELECT toDateTime(intDiv(toUInt32(window_end), " + step + ") * " + step +
         ") FROM vin_cost_windows WHERE window_end BETWEEN toDateTime(?) AND toDateTime(?) "
         "GROUP BY window_end HAVING countIf(state = 'done') = 0)";
}

// Every second of the hours that hold a collected window started and not done with an end in
// [begin, end), as a subquery for GLOBAL IN: the samples' own column tested against a set
// costs their scan less than the hour of each sample would.
std::string NotDoneHourSeconds(int64_t begin, int64_t end, std::vector<clickhouse::Param>& args) {
  args.emplace_back(begin);
  args.emplace_back(end - 1);
  const std::string hour = std::to_string(kHourly.seconds);
  return "(SELECT arrayJoin(arrayMap(x -> toDateTime(intDiv(toUInt32(window_end), " + hour +
         ") * " + hour + " + x), range(" + hour +
         "))) FROM vin_cost_windows WHERE window_end BETWEEN toDateTime(?) AND toDateTime(?) "
         "GROUP BY window_end HAVING countIf(state = 'done') = 0)";
}

// `time`'s bucket of `seconds`, as a DateTime.
std::string BucketExpression(std::string_view time, int64_t seconds) {
  const std::string step = std::to_string(seconds);
  return "toDateTime(intDiv(toUInt32(" + std::string(time) + "), " + step + ") * " + step + ")";
}

// One part of a range: `table` with its time column, read by `shape`, its rows those that
// `where` (whose parameters `where_args` holds) selects.
std::string Part(const SourceShape& shape, bool samples, std::string_view table,
                 std::string_view time, const std::string& where,
                 std::vector<clickhouse::Param> where_args, std::vector<clickhouse::Param>& args) {
  std::vector<std::string> keys;
  std::string s = "SELECT ";
  if (shape.by_vin) keys.push_back("vin");
  if (shape.by_band) {
    s += (samples ? BandOfCPUCoresSql("cpu_cores") : std::string("band")) + " AS band, ";
    keys.push_back("band");
  }
  if (shape.bucket_seconds > 0) {
    const std::string step = std::to_string(shape.bucket_seconds);
    s += "intDiv(toUInt32(" + std::string(time) + "), " + step + ") * " + step + " AS bucket, ";
    keys.push_back("bucket");
  }
  if (shape.by_vin) s += "vin, ";
  const auto measure = [&](std::string_view of_samples, std::string_view of_rollup,
                           std::string_view as) {
    s += std::string(samples ? of_samples : of_rollup) + " AS " + std::string(as) + ", ";
  };
  measure("toInt64(count())", "sumMerge(samples)", "n");
  if (shape.first) measure("min(timestamp)", "minMerge(first_at)", "t_first");
  if (shape.last) measure("max(timestamp)", "maxMerge(last_at)", "t_last");
  if (shape.costs) {
    measure("sum(cloud_cost_usd)", "sumMerge(cloud_sum)", "cloud");
    measure("sum(onprem_cost_usd)", "sumMerge(onprem_sum)", "onprem");
  }
  if (shape.usage) {
    measure("sum(cpu_cores)", "sumMerge(cpu_sum)", "cpu");
    measure("sum(memory_gb)", "sumMerge(memory_sum)", "memory");
  }
  if (shape.rank) measure("sum(" + RankOf("cloud_cost_usd") + ")", "sumMerge(cloud_rank)", "rank");
  s.resize(s.size() - 2);  // the last ", "
  s += "\nFROM " + std::string(table) + "\nWHERE " + where;
  for (clickhouse::Param& a : where_args) args.push_back(std::move(a));
  if (!shape.vin_condition.empty()) {
    s += " AND " + shape.vin_condition;
    args.emplace_back(shape.vin_argument);
  }
  if (!keys.empty()) {
    s += "\nGROUP BY ";
    for (std::size_t i = 0; i < keys.size(); ++i) s += (i ? ", " : "") + keys[i];
  }
  return s;
}

}  // namespace

std::string BandOfCPUCoresSql(std::string_view cpu) {
  std::array<std::string, records::kBands.size()> distance;
  for (records::Band band : records::kBands) {
    // The footprint is the product the cost model makes, of operands short enough that the
    // server reads them exactly, so the server's doubles are the process's to the last bit.
    distance[records::BandIndex(band)] = "abs(" + std::string(cpu) + " - " +
                                         DoubleLiteral(costmodel::Multiplier(band)) + " * " +
                                         DoubleLiteral(costmodel::kCPUCoresPerUnit) + ")";
  }
  static_assert(records::kBands.size() == 3);
  // The nearest footprint, the lower band on a tie, low when every comparison fails (NaN).
  return "if(" + distance[1] + " < " + distance[0] + ", if(" + distance[2] + " < " + distance[1] +
         ", 2, 1), if(" + distance[2] + " < " + distance[0] + ", 2, 0))";
}

std::string RollupTableStatement(const Rollup& r, bool with_ttl) {
  return TableBody(r, "CREATE TABLE IF NOT EXISTS " + std::string(r.table),
                   "AggregatingMergeTree()", with_ttl);
}

std::string RollupViewStatement(const Rollup& r) {
  return ViewBody(r, "CREATE MATERIALIZED VIEW IF NOT EXISTS " + std::string(r.table) + "_mv",
                  r.table, "vin_cost_metrics");
}

ClusterRollup RollupClusterStatements(const Rollup& r, std::string_view cluster,
                                      std::string_view database, bool with_ttl) {
  const ClusterTable t = MakeClusterTable(
      r.table, "ReplicatedAggregatingMergeTree",
      [&r](std::string_view head, std::string_view engine, bool ttl) {
        return TableBody(r, head, engine, ttl);
      },
      cluster, database, with_ttl);
  const std::string db = clickhouse::QuoteIdentifier(database);
  return ClusterRollup{
      .local = t.local,
      .distributed = t.distributed,
      .view = ViewBody(r,
                       "CREATE MATERIALIZED VIEW IF NOT EXISTS " + db + "." + std::string(r.table) +
                           "_mv ON CLUSTER " + clickhouse::QuoteLiteral(cluster),
                       db + "." + std::string(r.table) + "_local", db + ".vin_cost_metrics_local"),
  };
}

std::string RollupFillTableStatement() {
  return FillBody("CREATE TABLE IF NOT EXISTS vin_cost_rollup_fill", "MergeTree()");
}

std::string RollupFillClusterStatement(std::string_view cluster, std::string_view database) {
  // No {shard} in the path: the nodes of every shard are replicas of the one table.
  return FillBody("CREATE TABLE IF NOT EXISTS " + clickhouse::QuoteIdentifier(database) +
                      ".vin_cost_rollup_fill ON CLUSTER " + clickhouse::QuoteLiteral(cluster),
                  "ReplicatedMergeTree(" +
                      clickhouse::QuoteLiteral("/clickhouse/tables/all/" + std::string(database) +
                                               ".vin_cost_rollup_fill") +
                      ", '{replica}')");
}

std::vector<NamedStatements> RollupStatements(std::string_view cluster, std::string_view database,
                                              bool with_ttl) {
  std::vector<NamedStatements> out;
  for (const Rollup& r : kRollups) {
    if (cluster.empty()) {
      out.push_back(
          {std::string(r.table), {RollupTableStatement(r, with_ttl), RollupViewStatement(r)}});
    } else {
      ClusterRollup c = RollupClusterStatements(r, cluster, database, with_ttl);
      out.push_back({std::string(r.table),
                     {std::move(c.local), std::move(c.distributed), std::move(c.view)}});
    }
  }
  out.push_back({"vin_cost_rollup_fill",
                 {cluster.empty() ? RollupFillTableStatement()
                                  : RollupFillClusterStatement(cluster, database)}});
  return out;
}

int64_t StatementSeconds(const timeutil::Instant& t) {
  return std::clamp<int64_t>(t.UnixSeconds(), 0, kMaxDateTime);
}

RangePlan PlanRange(int64_t from, int64_t to, const PlanOptions& options) {
  RangePlan plan;
  const int64_t a = std::clamp<int64_t>(from, 0, kMaxDateTime);
  const int64_t e = std::clamp<int64_t>(to, 0, kMaxDateTime) + 1;
  if (a >= e) return plan;
  if (!options.rollups) {
    Add(plan.samples, a, e);
    return plan;
  }
  // [a, s) may come from the roll-ups, [s, e) from the samples.
  const int64_t s = std::max(a, std::min(e, options.samples_from));
  const int64_t h1 = CeilTo(a, kHourly.seconds), h2 = FloorTo(s, kHourly.seconds);
  if (h1 >= h2) {
    Add(plan.samples, a, e);
    return plan;
  }
  Add(plan.samples, a, h1);
  const int64_t d1 = CeilTo(h1, kDaily.seconds), d2 = FloorTo(h2, kDaily.seconds);
  if (options.days && d1 < d2) {
    Add(plan.hours, h1, d1);
    Add(plan.days, d1, d2);
    Add(plan.hours, d2, h2);
  } else {
    Add(plan.hours, h1, h2);
  }
  Add(plan.samples, h2, s);
  Add(plan.samples, s, e);
  return plan;
}

Statement ReconcileStatement(const Rollup& r, int64_t begin, int64_t end, bool count_only) {
  Statement st;
  const std::string bucket = std::string(r.bucket);
  // The source's groups, summed as the roll-up would hold them.
  std::string source;
  if (r.table == kHourly.table) {
    source = "SELECT " + BucketOf(r, "timestamp") + " AS b, vin, " +
             BandOfCPUCoresSql("cpu_cores") +
             " AS band, toInt64(count()) AS s_n, min(timestamp) AS s_first, "
             "max(timestamp) AS s_last, sum(cloud_cost_usd) AS s_cloud, "
             "sum(onprem_cost_usd) AS s_onprem, sum(cpu_cores) AS s_cpu, "
             "sum(memory_gb) AS s_memory, sum(" +
             RankOf("cloud_cost_usd") +
             ") AS s_rank\nFROM vin_cost_metrics\nWHERE timestamp BETWEEN toDateTime(?) AND "
             "toDateTime(?)\nGROUP BY b, vin, band";
  } else {
    source = "SELECT " + BucketOf(r, std::string(kHourly.bucket)) +
             " AS b, vin, band, sumMerge(samples) AS s_n, minMerge(first_at) AS s_first, "
             "maxMerge(last_at) AS s_last, sumMerge(cloud_sum) AS s_cloud, "
             "sumMerge(onprem_sum) AS s_onprem, sumMerge(cpu_sum) AS s_cpu, "
             "sumMerge(memory_sum) AS s_memory, sumMerge(cloud_rank) AS s_rank\nFROM " +
             std::string(kHourly.table) + "\nWHERE " + std::string(kHourly.bucket) +
             " BETWEEN toDateTime(?) AND toDateTime(?)\nGROUP BY b, vin, band";
  }
  st.args = {begin, end, begin, end};
  const std::string held =
      "SELECT " + bucket +
      " AS b, vin, band, sumMerge(samples) AS r_n, minMerge(first_at) AS r_first, "
      "maxMerge(last_at) AS r_last, sumMerge(cloud_sum) AS r_cloud, sumMerge(onprem_sum) AS "
      "r_onprem, sumMerge(cpu_sum) AS r_cpu, sumMerge(memory_sum) AS r_memory, "
      "sumMerge(cloud_rank) AS r_rank\nFROM " +
      std::string(r.table) + "\nWHERE " + bucket +
      " BETWEEN toDateTime(?) AND toDateTime(?)\nGROUP BY b, vin, band";
  // A group only the roll-up has (its samples deleted) keeps its times; its count goes to 0.
  const std::string difference =
      "SELECT b, vin, band, s_n - r_n AS n, if(s_n > 0, s_first, r_first) AS t_first, "
      "if(s_n > 0, s_last, r_last) AS t_last, s_cloud - r_cloud AS cloud, s_onprem - r_onprem AS "
      "onprem, s_cpu - r_cpu AS cpu, s_memory - r_memory AS memory, s_rank - r_rank AS rank\n"
      "FROM (\n" +
      source + "\n) ALL FULL OUTER JOIN (\n" + held +
      "\n) USING (b, vin, band)\nWHERE s_n != r_n OR s_rank != r_rank";
  if (count_only) {
    st.text = "SELECT count() FROM (\n" + difference + "\n)";
  } else {
    st.text = "INSERT INTO " + std::string(r.table) +
              "\nSELECT b, vin, band, sumState(n), minState(t_first), maxState(t_last), "
              "sumState(cloud), sumState(onprem), sumState(cpu), sumState(memory), sumState(rank)"
              "\nFROM (\n" +
              difference + "\n)\nGROUP BY b, vin, band";
  }
  return st;
}

Statement RebuildStatement(const Rollup& r, int64_t begin, int64_t end) {
  Statement st;
  st.args = {begin, end};
  if (r.table == kHourly.table) {
    st.text =
        "INSERT INTO " + std::string(r.table) + "\n" +
        RollupSelect(r, "vin_cost_metrics", "timestamp BETWEEN toDateTime(?) AND toDateTime(?)");
    return st;
  }
  std::string s = "INSERT INTO " + std::string(r.table) + "\nSELECT " +
                  BucketOf(r, kHourly.bucket) + " AS " + std::string(r.bucket) + ", vin, band";
  for (const StateColumn& c : kStateColumns) {
    // The merged states of the hours, as states again: sumMergeState and so on.
    const std::string_view state = c.state.empty() ? std::string_view("sumState(") : c.state;
    const std::string function(state.substr(0, state.find("State(")));
    s += ",\n" + function + "MergeState(" + std::string(c.name) + ") AS " + std::string(c.name);
  }
  s += "\nFROM " + std::string(kHourly.table) + "\nWHERE " + std::string(kHourly.bucket) +
       " BETWEEN toDateTime(?) AND toDateTime(?)\nGROUP BY " + std::string(r.bucket) +
       ", vin, band";
  st.text = std::move(s);
  return st;
}

const std::string& ProcessOwner() {
  static const std::string kOwner = [] {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::random_device random;
    return std::string(host) + "-" + std::to_string(getpid()) + "-" + std::to_string(random());
  }();
  return kOwner;
}

Statement SourcesUnion(const RangePlan& plan, const SourceShape& shape) {
  Statement st;
  // The whole range, for the collected windows in it.
  int64_t begin = INT64_MAX, end = 0;
  for (const std::vector<Span>* spans : {&plan.samples, &plan.hours, &plan.days}) {
    for (const Span& span : *spans) {
      begin = std::min(begin, span.begin);
      end = std::max(end, span.end);
    }
  }
  std::vector<Span> rolled = plan.hours;
  rolled.insert(rolled.end(), plan.days.begin(), plan.days.end());

  // The roll-ups see every row written, of windows not yet done and of attempts that are
  // cleared later, and no deletion: an hour that holds a window started and not done is
  // read from the samples, which leave that window out, and so is that hour of a day (the
  // day's other hours from the hourly roll-up). A cleared attempt's rows are gone from the
  // roll-ups before its window can be done: ClearWindow rebuilds its hour and day.
  // Each condition is made in the order of its text, as its parameters follow that order.
  std::vector<std::string> parts;
  std::vector<clickhouse::Param> sample_args;
  std::string samples = SpansCondition("timestamp", plan.samples, sample_args);
  if (!rolled.empty()) {
    std::string held = SpansCondition("timestamp", rolled, sample_args);
    held += " AND timestamp GLOBAL IN ";
    held += NotDoneHourSeconds(begin, end, sample_args);
    samples = samples.empty() ? held : "(" + samples + " OR (" + held + "))";
  }
  samples += " AND timestamp GLOBAL NOT IN ";
  samples += NotDoneBuckets(1, begin, end, sample_args);
  parts.push_back(
      Part(shape, true, "vin_cost_metrics", "timestamp", samples, std::move(sample_args), st.args));

  if (!rolled.empty()) {
    std::vector<clickhouse::Param> hour_args;
    std::string hours = SpansCondition(kHourly.bucket, plan.hours, hour_args);
    if (!plan.days.empty()) {
      std::string of_days = SpansCondition(kHourly.bucket, plan.days, hour_args);
      of_days += " AND " + BucketExpression(kHourly.bucket, kDaily.seconds) + " GLOBAL IN ";
      of_days += NotDoneBuckets(kDaily.seconds, begin, end, hour_args);
      hours = hours.empty() ? of_days : "(" + hours + " OR (" + of_days + "))";
    }
    hours += " AND " + std::string(kHourly.bucket) + " GLOBAL NOT IN ";
    hours += NotDoneBuckets(kHourly.seconds, begin, end, hour_args);
    parts.push_back(
        Part(shape, false, kHourly.table, kHourly.bucket, hours, std::move(hour_args), st.args));
  }
  if (!plan.days.empty()) {
    std::vector<clickhouse::Param> day_args;
    std::string days = SpansCondition(kDaily.bucket, plan.days, day_args);
    days += " AND " + std::string(kDaily.bucket) + " GLOBAL NOT IN ";
    days += NotDoneBuckets(kDaily.seconds, begin, end, day_args);
    parts.push_back(
        Part(shape, false, kDaily.table, kDaily.bucket, days, std::move(day_args), st.args));
  }
  st.text = "(\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) st.text += "\nUNION ALL\n";
    st.text += parts[i];
  }
  st.text += "\n)";
  return st;
}

}  // namespace store::internal
