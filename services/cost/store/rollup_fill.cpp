// The roll-ups' first fill and their reconciliation with the samples, and the state the
// reports follow.
#include <absl/time/clock.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logger/logger.h"
#include "services/cost/store/rollups.h"
#include "services/cost/store/store.h"

namespace store {

namespace {

using internal::kDaily;
using internal::kHourly;
using internal::Rollup;
using internal::Statement;

// How long claims are left to reach every node before the earliest is taken as the winner.
constexpr absl::Duration kClaimSettle = absl::Seconds(2);
// How often a fill in progress says so.
constexpr absl::Duration kProgressEvery = absl::Seconds(30);
// Rounds of reconciling one bucket before it is left to the next fill: each round adds what
// still differs, so a write that raced the last one is made up by the next.
constexpr int kReconcileRounds = 3;

coro::Task<void> Sleep(absl::Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(absl::ToChronoNanoseconds(d));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The buckets (Unix seconds) of `step` that hold samples in `from`..`to`, oldest first.
coro::Task<std::expected<std::vector<int64_t>, errors::Error>> BucketsWithSamples(
    clickhouse::Conn& local, int64_t step, int64_t from, int64_t to) {
  std::vector<clickhouse::Param> args{step, step, from, to};
  auto rows = co_await local.Query(
      "SELECT DISTINCT toInt64(intDiv(toUInt32(timestamp), ?) * ?) AS b FROM vin_cost_metrics "
      "WHERE timestamp BETWEEN toDateTime(?) AND toDateTime(?) ORDER BY b",
      std::move(args));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<int64_t> out;
  while (co_await rows->Next()) {
    int64_t b = 0;
    if (auto err = rows->Scan({&b})) co_return std::unexpected(err);
    out.push_back(b);
  }
  if (const errors::Error& err = rows->Err()) co_return std::unexpected(err);
  co_return out;
}

// Runs an INSERT ... SELECT into the roll-ups: on a cluster through their Distributed
// tables, which return only once every shard has its rows, so that what follows reads them.
coro::Task<errors::Error> InsertRollupRows(const Store& store, Statement st) {
  std::vector<clickhouse::Setting> settings;
  if (!store.cluster().empty()) settings.push_back({"insert_distributed_sync", 1});
  co_return co_await store.local()->Exec({}, st.text, std::move(st.args), std::move(settings));
}

coro::Task<std::expected<uint64_t, errors::Error>> CountDifferences(const Store& store,
                                                                    const Rollup& r, int64_t begin,
                                                                    int64_t end) {
  Statement st = internal::ReconcileStatement(r, begin, end, true);
  clickhouse::Row row = co_await store.local()->QueryRow(st.text, std::move(st.args));
  uint64_t n = 0;
  if (auto err = row.Scan({&n})) co_return std::unexpected(err);
  co_return n;
}

// Makes the buckets of `r` in `begin`..`end` equal to their source; adds the groups it
// corrected to *fixed.
coro::Task<errors::Error> ReconcileBuckets(const Store& store, const Rollup& r, int64_t begin,
                                           int64_t end, uint64_t* fixed) {
  for (int round = 0; round < kReconcileRounds; ++round) {
    auto differ = co_await CountDifferences(store, r, begin, end);
    if (!differ) co_return differ.error();
    if (*differ == 0) co_return errors::Error();
    *fixed += *differ;
    if (errors::Error err =
            co_await InsertRollupRows(store, internal::ReconcileStatement(r, begin, end, false))) {
      co_return err;
    }
  }
  co_return errors::Error();
}

coro::Task<errors::Error> Record(const Store& store, std::string_view event) {
  std::vector<clickhouse::Param> args{std::string(event), internal::ProcessOwner()};
  co_return co_await store.local()->Exec("INSERT INTO vin_cost_rollup_fill SELECT ?, now(), ?",
                                         std::move(args));
}

}  // namespace

coro::Task<errors::Error> Store::RefreshState() const {
  if (!local_) co_return internal::LocalNotConnected();
  clickhouse::Row row =
      co_await local_->QueryRow("SELECT countIf(event = 'done') FROM vin_cost_rollup_fill");
  uint64_t done = 0;
  if (auto err = row.Scan({&done})) co_return err;
  if (done > 0) state_->rollups_ready.store(true);
  co_return errors::Error();
}

coro::Task<errors::Error> Store::FillRollups() const {
  if (!local_) co_return internal::LocalNotConnected();
  if (RollupsReady()) co_return errors::Error();

  // Done, or someone at it: nothing to do here.
  clickhouse::Row state = co_await local_->QueryRow(
      "SELECT countIf(event = 'done'), toInt64(toUInt32(max(at))), toInt64(toUInt32(now())) "
      "FROM vin_cost_rollup_fill");
  uint64_t done = 0;
  int64_t last = 0, now = 0;
  if (auto err = state.Scan({&done, &last, &now})) co_return err;
  if (done > 0) {
    state_->rollups_ready.store(true);
    co_return errors::Error();
  }
  const int64_t stale = absl::ToInt64Seconds(kFillStaleAfter);
  if (last > now - stale) co_return errors::Error();

  // The earliest claim since the last fill stopped wins.
  if (errors::Error err = co_await Record(*this, "claim")) co_return err;
  co_await Sleep(kClaimSettle);
  std::vector<clickhouse::Param> since{now - stale};
  clickhouse::Row first = co_await local_->QueryRow(
      "SELECT owner FROM vin_cost_rollup_fill WHERE event = 'claim' AND at >= toDateTime(?) "
      "ORDER BY at, owner LIMIT 1",
      std::move(since));
  std::string winner;
  if (auto err = first.Scan({&winner})) co_return err;
  if (winner != internal::ProcessOwner()) co_return errors::Error();

  const absl::Time started = absl::Now();
  auto hours = co_await BucketsWithSamples(*local_, kHourly.seconds, 0, 4294967295);
  if (!hours) co_return hours.error();
  std::vector<int64_t> days;
  for (int64_t h : *hours) {
    const int64_t d = h / kDaily.seconds * kDaily.seconds;
    if (days.empty() || days.back() != d) days.push_back(d);
  }
  logger::Info()
      .Int("hours", static_cast<int64_t>(hours->size()))
      .Int("days", static_cast<int64_t>(days.size()))
      .Msg("Filling cost roll-ups from the samples");

  uint64_t fixed = 0;
  absl::Time said = started;
  const auto progress = [&]() -> coro::Task<errors::Error> {
    if (absl::Now() - said < kProgressEvery) co_return errors::Error();
    said = absl::Now();
    co_return co_await Record(*this, "progress");
  };
  for (int64_t h : *hours) {
    if (errors::Error err =
            co_await ReconcileBuckets(*this, kHourly, h, h + kHourly.seconds - 1, &fixed)) {
      co_return err;
    }
    if (errors::Error err = co_await progress()) co_return err;
  }
  for (int64_t d : days) {
    if (errors::Error err =
            co_await ReconcileBuckets(*this, kDaily, d, d + kDaily.seconds - 1, &fixed)) {
      co_return err;
    }
    if (errors::Error err = co_await progress()) co_return err;
  }
  if (errors::Error err = co_await Record(*this, "done")) co_return err;
  state_->rollups_ready.store(true);
  logger::Info()
      .Int("hours", static_cast<int64_t>(hours->size()))
      .Int("days", static_cast<int64_t>(days.size()))
      .Int("rows_added", static_cast<int64_t>(fixed))
      .Int("duration_ms", absl::ToInt64Milliseconds(absl::Now() - started))
      .Msg("Filled cost roll-ups");
  co_return errors::Error();
}

coro::Task<errors::Error> Store::ReconcileRollups(timeutil::Instant from,
                                                  timeutil::Instant to) const {
  if (!local_) co_return internal::LocalNotConnected();
  const int64_t a = internal::StatementSeconds(from), e = internal::StatementSeconds(to);
  uint64_t fixed = 0;
  for (const Rollup& r : {kHourly, kDaily}) {
    const int64_t begin = a / r.seconds * r.seconds;
    const int64_t end = e / r.seconds * r.seconds + r.seconds - 1;
    if (errors::Error err = co_await ReconcileBuckets(*this, r, begin, end, &fixed)) co_return err;
  }
  co_return errors::Error();
}

coro::Task<void> Store::Maintain(absl::Duration every) const {
  // A failure is said once until it ends: a store that is down fails every round.
  bool failing = false;
  for (;;) {
    errors::Error err;
    if (!RollupsReady()) err = co_await RefreshState();
    if (!err && !RollupsReady()) err = co_await FillRollups();
    if (err && !failing) logger::Error().Err(err).Msg("Failed to keep the cost roll-ups");
    failing = static_cast<bool>(err);
    co_await Sleep(every);
  }
}

}  // namespace store
