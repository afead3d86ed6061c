// The store's collected windows: the events of vin_cost_windows, and the clearing of a
// window that an attempt left unfinished.
#include <absl/time/clock.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/cost/store/rollups.h"
#include "services/cost/store/store.h"

namespace store {

namespace {

using clickhouse::Param;

// Instants as statements take them: Unix seconds, whatever the server's zone.
Param At(absl::Time t) { return Param(timeutil::Instant{t, timeutil::LocalZone()}); }

constexpr std::string_view kInsertWindow = "INSERT INTO vin_cost_windows";

const std::string kLoadWindows =
    "SELECT window_end, countIf(state = 'done'), max(attempt) + 1\n"
    "FROM vin_cost_windows\n"
    "WHERE window_end > ?\n"
    "GROUP BY window_end\n"
    "ORDER BY window_end";

const std::string kLastDone =
    "SELECT count(), max(window_end), max(finished_at)\n"
    "FROM vin_cost_windows\n"
    "WHERE state = 'done'";

const std::string kNewestSample = "SELECT count(), max(timestamp) FROM vin_cost_metrics";

const std::string kWindowRows = "SELECT count() FROM vin_cost_metrics WHERE timestamp = ?";

const std::string kRunningInserts = "SELECT count() FROM system.processes WHERE query LIKE ?";

const std::string kPendingMutation =
    "SELECT count() FROM system.mutations\n"
    "WHERE database = currentDatabase() AND table = ? AND command = ? AND is_done = 0";

// How often ClearWindow looks again while it waits: inserts end within moments, a
// mutation may take minutes on a large table.
constexpr absl::Duration kInsertPoll = absl::Milliseconds(100);
constexpr absl::Duration kFirstMutationPoll = absl::Milliseconds(100);
constexpr absl::Duration kLongestMutationPoll = absl::Seconds(2);

coro::Task<void> Sleep(absl::Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(absl::ToChronoNanoseconds(d));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// The window's end as the errors and the marks say it.
std::string WindowText(absl::Time end) {
  return timeutil::FormatRFC3339(timeutil::Instant{end, timeutil::UTCZone()});
}

// A count that a single-row statement gives.
coro::Task<std::expected<uint64_t, errors::Error>> Count(clickhouse::Conn& conn,
                                                         std::string_view statement,
                                                         std::vector<Param> args) {
  clickhouse::Row row = co_await conn.QueryRow(statement, std::move(args));
  uint64_t n = 0;
  if (errors::Error err = row.Scan({&n})) co_return std::unexpected(err);
  co_return n;
}

}  // namespace

coro::Task<errors::Error> Store::RecordWindow(absl::Time end, std::string_view state,
                                              uint32_t attempt, absl::Time started,
                                              absl::Time finished, uint64_t vins,
                                              uint64_t rows_stored) const {
  if (!local_) co_return internal::LocalNotConnected();
  auto batch = co_await local_->PrepareBatch(kInsertWindow);
  if (!batch) co_return batch.error();
  const timeutil::Zone& zone = timeutil::LocalZone();
  if (errors::Error err = batch->Append({timeutil::Instant{end, zone}, state, attempt,
                                         timeutil::Instant{started, zone},
                                         timeutil::Instant{finished, zone}, vins, rows_stored})) {
    co_return err;
  }
  co_return co_await batch->Send();
}

coro::Task<errors::Error> Store::StartWindow(absl::Time end, uint32_t attempt,
                                             absl::Time started) const {
  // A started row has no finish: 1970-01-01 00:00:00 stands for none.
  co_return co_await RecordWindow(end, "started", attempt, started, absl::UnixEpoch(), 0, 0);
}

coro::Task<errors::Error> Store::FinishWindow(absl::Time end, uint32_t attempt, absl::Time started,
                                              absl::Time finished, uint64_t vins,
                                              uint64_t rows_stored) const {
  co_return co_await RecordWindow(end, "done", attempt, started, finished, vins, rows_stored);
}

coro::Task<std::expected<std::vector<WindowRecord>, errors::Error>> Store::LoadWindows(
    absl::Time after) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  if (!cluster_.empty()) {
    // Each node has every row once it has fetched them; what another node wrote moments
    // ago may not have reached this one yet.
    if (errors::Error err = co_await local_->Exec("SYSTEM SYNC REPLICA vin_cost_windows")) {
      co_return std::unexpected(err);
    }
  }
  std::vector<Param> args{At(after)};
  auto rows = co_await local_->Query(kLoadWindows, std::move(args));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<WindowRecord> out;
  while (co_await rows->Next()) {
    timeutil::Instant end;
    uint64_t done = 0, attempts = 0;
    if (errors::Error err = rows->Scan({&end, &done, &attempts})) {
      rows->Close();
      co_return std::unexpected(err);
    }
    out.push_back(WindowRecord{.end = end.time,
                               .done = done > 0,
                               .attempts = static_cast<uint32_t>(std::min<uint64_t>(
                                   attempts, std::numeric_limits<uint32_t>::max()))});
  }
  // A list cut short would make windows that are done look due.
  errors::Error err = rows->Err();
  rows->Close();
  if (err) co_return std::unexpected(err);
  co_return out;
}

coro::Task<std::expected<std::optional<DoneWindows>, errors::Error>> Store::LastDoneWindow() const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  clickhouse::Row row = co_await local_->QueryRow(kLastDone);
  DoneWindows w;
  timeutil::Instant newest, finished;
  if (errors::Error err = row.Scan({&w.count, &newest, &finished})) {
    co_return std::unexpected(err);
  }
  if (w.count == 0) co_return std::nullopt;
  w.newest_end = newest.time;
  w.last_finished = finished.time;
  co_return w;
}

coro::Task<std::expected<std::optional<absl::Time>, errors::Error>> Store::NewestSample() const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  clickhouse::Row row = co_await local_->QueryRow(kNewestSample);
  uint64_t n = 0;
  timeutil::Instant newest;
  if (errors::Error err = row.Scan({&n, &newest})) co_return std::unexpected(err);
  if (n == 0) co_return std::nullopt;
  co_return newest.time;
}

namespace {

// Deletes the rows of `table` (on a cluster, of its replicated table on every shard) that
// `condition` selects, by a mutation, unless one of them still runs from an earlier call,
// and waits until no such mutation is left and `left` (a count statement, with `left_args`)
// counts none. Fails once `deadline` has passed: `what` names the rows.
coro::Task<errors::Error> DeleteAndWait(clickhouse::Conn& local, const std::string& cluster,
                                        std::string_view table, const std::string& condition,
                                        std::string_view left, std::vector<Param> left_args,
                                        absl::Time deadline, const std::string& what) {
  // As the server keeps the command in system.mutations, so that a deletion still running
  // from an earlier call is waited for instead of started again.
  const std::string command = "DELETE WHERE " + condition;
  const std::string target = cluster.empty() ? std::string(table) : std::string(table) + "_local";
  const auto pending = [&]() -> coro::Task<std::expected<uint64_t, errors::Error>> {
    std::vector<Param> args{Param(target), Param(command)};
    co_return co_await Count(local, kPendingMutation, std::move(args));
  };
  auto already = co_await pending();
  if (!already) co_return already.error();
  errors::Error alter_err;
  if (*already == 0) {
    std::string alter =
        "ALTER TABLE " + clickhouse::QuoteIdentifier(local.options().database) + "." + target;
    if (!cluster.empty()) alter += " ON CLUSTER " + clickhouse::QuoteLiteral(cluster);
    alter += " " + command;
    // Over a cluster the statement waits for every node and fails when one is down, though
    // the shards' replicas have the deletion by then: what tells is whether the rows go.
    alter_err = co_await local.Exec(alter);
    if (alter_err && cluster.empty()) co_return alter_err;
  }

  absl::Duration poll = kFirstMutationPoll;
  for (;;) {
    auto running = co_await pending();
    if (!running) co_return running.error();
    if (*running == 0) {
      auto remaining = co_await Count(local, left, left_args);
      if (!remaining) co_return remaining.error();
      if (*remaining == 0) co_return errors::Error();
    }
    if (absl::Now() >= deadline) {
      errors::Error err = errors::New(what + " are still being deleted");
      if (alter_err) err = errors::Wrap(alter_err, err.Text());
      co_return err;
    }
    co_await Sleep(poll);
    poll = std::min(poll * 2, kLongestMutationPoll);
  }
}

// Runs an INSERT ... SELECT: on a cluster into a Distributed table, which returns only once
// every shard has its rows, so that what follows reads them.
coro::Task<errors::Error> InsertSelect(clickhouse::Conn& local, const std::string& cluster,
                                       internal::Statement st) {
  std::vector<clickhouse::Setting> settings;
  if (!cluster.empty()) settings.push_back({"insert_distributed_sync", 1});
  co_return co_await local.Exec({}, st.text, std::move(st.args), std::move(settings));
}

}  // namespace

coro::Task<errors::Error> Store::RebuildRollupsAt(absl::Time at, absl::Time deadline) const {
  const int64_t t = std::clamp<int64_t>(absl::ToUnixSeconds(at), 0, 4294967295);
  for (const internal::Rollup& r : internal::kRollups) {
    // The hour first: the day is made from its hours.
    const int64_t begin = t / r.seconds * r.seconds, end = begin + r.seconds - 1;
    internal::Statement differ = internal::ReconcileStatement(r, begin, end, /*count_only=*/true);
    auto differences = co_await Count(*local_, differ.text, std::move(differ.args));
    if (!differences) co_return differences.error();
    if (*differences == 0) continue;
    const std::string bucket = "toDateTime(" + std::to_string(begin) + ")";
    const std::string left = "SELECT count() FROM " + std::string(r.table) + " WHERE " +
                             std::string(r.bucket) + " = " + bucket;
    if (errors::Error err = co_await DeleteAndWait(
            *local_, cluster_, r.table, std::string(r.bucket) + " = " + bucket, left, {}, deadline,
            "the " + std::string(r.bucket) + " of window " + WindowText(at) + " in " +
                std::string(r.table))) {
      co_return err;
    }
    if (errors::Error err =
            co_await InsertSelect(*local_, cluster_, internal::RebuildStatement(r, begin, end))) {
      co_return errors::Wrap(err, "failed to rebuild " + std::string(r.table));
    }
  }
  co_return errors::Error();
}

coro::Task<std::expected<uint64_t, errors::Error>> Store::ClearWindow(absl::Time end,
                                                                      absl::Duration wait) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  const absl::Time deadline = absl::Now() + wait;
  const std::string window = WindowText(end);

  // The server stores what an insert had been sent when its client goes away, and it may
  // still be writing that when the next process starts: until it ends, rows of the window
  // can appear after they were cleared.
  for (;;) {
    std::vector<Param> args{Param(internal::WindowInsertStatement(end) + "%")};
    auto running = co_await Count(*local_, kRunningInserts, std::move(args));
    if (!running) co_return std::unexpected(running.error());
    if (*running == 0) break;
    if (absl::Now() >= deadline) {
      co_return std::unexpected(errors::New("an insert of window " + window + " still runs"));
    }
    co_await Sleep(kInsertPoll);
  }

  std::vector<Param> count_args{At(end)};
  auto stored = co_await Count(*local_, kWindowRows, std::move(count_args));
  if (!stored) co_return std::unexpected(stored.error());
  // On one server the count is the table's own, and nothing to delete means nothing to wait
  // for. A cluster's count reads one replica of each shard, which may not have every part
  // yet: there the deletion always runs, and it reaches every part written before it.
  if (*stored > 0 || !cluster_.empty()) {
    std::vector<Param> left_args{At(end)};
    if (errors::Error err = co_await DeleteAndWait(
            *local_, cluster_, "vin_cost_metrics",
            "timestamp = toDateTime(" + std::to_string(absl::ToUnixSeconds(end)) + ")", kWindowRows,
            std::move(left_args), deadline, "the rows of window " + window)) {
      co_return std::unexpected(err);
    }
  }
  // The roll-ups kept the rows deleted: their hour and day are made again from what is
  // left, also when an earlier call deleted the rows and failed before this.
  if (errors::Error err = co_await RebuildRollupsAt(end, deadline)) {
    co_return std::unexpected(err);
  }
  co_return *stored;
}

}  // namespace store
