// fleet-sim: a fleet of simulated vehicles writing their messages into a ClickHouse table
// the way the fleet's own back-end would, or back-filling the cost samples the service's
// collector would have written for them. `fleet-sim --help` lists the flags.
#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/task.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/store/store.h"
#include "tools/fleet-sim/flags.h"
#include "tools/fleet-sim/fleet.h"
#include "tools/fleet-sim/rows.h"

namespace fleetsim {
namespace {

namespace asio = boost::asio;
using timeutil::Instant;

// Rows a batch takes before it is sent and the next one begun.
constexpr std::size_t kRowsPerInsert = 100000;

// The flush matters when standard output is a file or a pipe, which stdio buffers in blocks: a
// reader waiting for a line would otherwise see it only much later.
void Say(const std::string& line) {
  std::fprintf(stdout, "fleet-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

// Told to stop by SIGINT or SIGTERM: the loops finish the insert in hand and return.
struct Stop {
  bool requested = false;
  // Set only while the steady loop waits for its next tick. Stop does not own the timer.
  asio::steady_timer* sleeping = nullptr;
  // Runs as a handler on the thread that also runs the simulator, so neither field needs a lock.
  // Cancelling the timer ends the wait at once instead of at the next tick.
  void Request() {
    requested = true;
    if (sleeping != nullptr) sleeping->cancel();
  }
};

// Cuts off the fraction of a second and leaves the rest of `t` as it was, so the times worked out
// from it fall on whole seconds.
Instant WholeSeconds(Instant t) {
  t.time = absl::FromUnixSeconds(t.UnixSeconds());
  return t;
}

// For messages only. Table "t" in database "fleet" reads "fleet.t at ...", while a table given
// with a dot already names its database and is left alone.
std::string Where(const Options& o) {
  std::string table =
      o.table.find('.') == std::string::npos ? absl::StrCat(o.database, ".", o.table) : o.table;
  return absl::StrCat(table, " at ", o.addr);
}

std::string BandCounts(const std::vector<Vehicle>& fleet) {
  std::array<int, 3> n{};
  for (const Vehicle& v : fleet) ++n[static_cast<int>(v.band)];
  return absl::StrFormat("%d low, %d mid, %d high", n[0], n[1], n[2]);
}

class Simulator {
 public:
  // The random state is seeded from the member o_, since the parameter has been moved from by
  // then. This relies on o_ being declared before rng_. `stop` is kept by reference and must
  // outlive the simulator.
  Simulator(Options o, std::vector<Vehicle> fleet, Stop& stop)
      : o_(std::move(o)),
        fleet_(std::move(fleet)),
        stop_(stop),
        rng_(o_.seed ^ 0xbb67ae8584caa73bULL) {}

  // The result becomes the exit status of the process. An unreachable server does not show up at
  // Open but at the first PrepareBatch, which is why both modes report that failure themselves.
  coro::Task<int> Run() {
    auto conn = clickhouse::Conn::Open(clickhouse::Options{
        .addr = o_.addr, .database = o_.database, .user = o_.user, .password = o_.password});
    if (!conn) {
      Say(absl::StrCat("cannot use ", o_.addr, ": ", conn.error().Text()));
      co_return 1;
    }
    conn_ = *conn;
    // Not a conditional expression: GCC 12 evaluates both co_awaits of one.
    if (o_.mode == Mode::kBackfill) co_return co_await Backfill();
    co_return co_await Steady();
  }

 private:
  // The table goes in as the user gave it. Without a dot, the database given to the connection
  // applies.
  std::string Insert() const { return absl::StrCat("INSERT INTO ", o_.table); }

  // Messages: the history first, then one insert per tick at the fleet's steady rates.
  coro::Task<int> Steady() {
    // Beginning an insert is also how the table's column names and types are learnt. This batch
    // then carries the first rows of the history, or is given up when there is none.
    auto batch = co_await conn_->PrepareBatch(Insert());
    if (!batch) {
      Say(absl::StrCat("cannot insert into ", Where(o_), ": ", batch.error().Text()));
      co_return 1;
    }
    auto plan = PlanColumns(batch->ColumnNames(), batch->ColumnTypes());
    if (!plan) {
      batch->Abort();
      Say(absl::StrCat("cannot insert into ", Where(o_), ": ", plan.error()));
      co_return 1;
    }
    plan_ = std::move(*plan);
    // `busiest` is the sum of the full rates, `now` the same sum with each rate scaled by the
    // vehicle's activity at this moment.
    double busiest = 0, now = 0;
    for (const Vehicle& v : fleet_) {
      busiest += v.rate;
      now += v.rate * Activity(v, absl::Now(), o_.day);
    }
    Say(
        absl::StrFormat("%d vehicles (%s at their busiest), about %.0f messages/s now (%.0f "
                        "with every vehicle at its busiest), into %s",
                        fleet_.size(), BandCounts(fleet_), now, busiest, Where(o_)));

    // Fixed before the history is written, so its messages are dated back from one moment however
    // long the writing takes.
    Instant start = WholeSeconds(timeutil::Now());
    if (o_.history > absl::ZeroDuration()) {
      auto written = co_await History(std::move(*batch), start);
      if (!written) {
        Say(absl::StrCat("cannot write the history: ", written.error().Text()));
        co_return 1;
      }
      Say(absl::StrFormat("history written: %d messages of the last %s", *written,
                          timeutil::FormatDuration(o_.history)));
    } else {
      batch->Abort();
    }
    Say(absl::StrCat("steady: one insert every ", timeutil::FormatDuration(o_.tick)));

    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto tick = absl::ToChronoNanoseconds(o_.tick);
    auto next = std::chrono::steady_clock::now();
    auto began = next;
    auto report_at = next + std::chrono::minutes(1);
    uint64_t total = 0, since_report = 0, failed = 0;
    double tick_seconds = absl::ToDoubleSeconds(o_.tick);
    while (!stop_.requested) {
      // Each deadline follows from the one before and not from the current time, so the time an
      // insert takes does not stretch the interval.
      next += tick;
      timer.expires_at(next);
      stop_.sleeping = &timer;
      // as_tuple hands the error back as a value. A timer cancelled by Request would otherwise end
      // the loop with an exception.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cleared as soon as the wait is over, so a stop that comes during an insert only sets the
      // flag and leaves the insert alone.
      stop_.sleeping = nullptr;
      if (stop_.requested) break;

      Instant now = WholeSeconds(timeutil::Now());
      std::vector<const Vehicle*> due;
      for (Vehicle& v : fleet_) {
        // The phase collects fractions of a message from tick to tick. At 0.1 messages a second,
        // full activity and a tick of 5 seconds it grows by 0.5, so a message falls due every
        // second tick.
        v.phase += v.rate * Activity(v, now.time, o_.day) * tick_seconds;
        // A loop and not an if, because a fast vehicle or a long tick can make several messages
        // due at once. What is left below 1 carries over.
        while (v.phase >= 1) {
          v.phase -= 1;
          Drive(v, 1 / v.rate, rng_);
          // The pointers stay valid through the insert because fleet_ is never resized after
          // construction.
          due.push_back(&v);
        }
      }
      if (!due.empty()) {
        errors::Error err = co_await Send(due, now);
        if (err) {
          // Only the first failure gets a line of its own. Later ones are just counted and appear
          // in the report of the minute, so a long outage does not flood the output.
          if (failed++ == 0) Say(absl::StrCat("insert failed, retrying each tick: ", err.Text()));
        } else {
          total += due.size();
          since_report += due.size();
        }
      }
      auto clock = std::chrono::steady_clock::now();
      if (clock >= report_at) {
        Say(absl::StrFormat("%d messages in the last minute, %d in all, %d failed inserts",
                            since_report, total, failed));
        since_report = 0;
        report_at = clock + std::chrono::minutes(1);
      }
      // A duration of zero means no limit, and the loop then runs until it is told to stop.
      if (o_.duration > absl::ZeroDuration() &&
          clock - began >= absl::ToChronoNanoseconds(o_.duration)) {
        break;
      }
      // With a tick of 1 second and an insert of 3.5 seconds, the next deadlines would already
      // have passed and the ticks would fire back to back. Starting again from the current time
      // skips them.
      if (clock > next + tick) next = clock;  // fell behind: no burst to catch up
    }
    Say(absl::StrFormat("stopped after %d messages, %d failed inserts", total, failed));
    co_return 0;
  }

  // One insert of one message per entry of `due`, all sent at `at`.
  coro::Task<errors::Error> Send(const std::vector<const Vehicle*>& due, const Instant& at) {
    // A fresh batch for each call, so an error leaves nothing half filled for the next tick.
    auto batch = co_await conn_->PrepareBatch(Insert());
    if (!batch) co_return batch.error();
    batch->Reserve(due.size());
    for (const Vehicle* v : due) {
      if (auto err = batch->Append(MessageRow(plan_, *v, at))) co_return err;
    }
    co_return co_await batch->Send();
  }

  // The `history` before `start` as each vehicle sent it, so that the collector's first
  // window already holds each vehicle's count of that time.
  coro::Task<std::expected<uint64_t, errors::Error>> History(clickhouse::Batch first,
                                                             Instant start) {
    // Empty between a batch that was sent and the next row. A new insert is begun only once there
    // is a row for it, so none is left open and empty when the rows end on a full batch.
    std::optional<clickhouse::Batch> batch(std::move(first));
    double seconds = absl::ToDoubleSeconds(o_.history);
    uint64_t written = 0;
    for (Vehicle& v : fleet_) {
      auto n =
          static_cast<int64_t>(MessagesBetween(v, start.time - o_.history, start.time, o_.day));
      for (int64_t j = 0; j < n; ++j) {
        if (stop_.requested) co_return written;
        if (!batch) {
          auto next = co_await conn_->PrepareBatch(Insert());
          if (!next) co_return std::unexpected(next.error());
          batch.emplace(std::move(*next));
        }
        // Evenly spread over the period, the last message just before `start`.
        double age = seconds * (n - j - 1 + (1 - v.phase)) / n;
        Instant at = start;
        // With 4 messages in 900 seconds and a phase of 0.5 the ages are 787.5, 562.5, 337.5 and
        // 112.5 seconds, and the cast drops the fraction. The phase shifts each vehicle's series,
        // so equal rates do not give equal times.
        at.time -= absl::Seconds(static_cast<int64_t>(age));
        // The step is the time between this vehicle's messages in the period, so its telemetry
        // moves on by the whole period in n steps.
        Drive(v, seconds / n, rng_);
        if (auto err = batch->Append(MessageRow(plan_, v, at))) co_return std::unexpected(err);
        if (batch->Rows() >= kRowsPerInsert) {
          if (auto err = co_await batch->Send()) co_return std::unexpected(err);
          // The size is checked after each row, so a full batch holds exactly this many.
          written += kRowsPerInsert;
          batch.reset();
        }
      }
    }
    if (batch) {
      std::size_t rows = batch->Rows();
      if (rows > 0) {
        if (auto err = co_await batch->Send()) co_return std::unexpected(err);
      } else {
        // Only the first batch can be empty here, when no vehicle sent anything in the period.
        // Later ones are begun just before a row is added.
        batch->Abort();
      }
      written += rows;
    }
    co_return written;
  }

  // Cost samples for the back-fill period: one every interval for each vehicle that sent
  // anything in the 15-minute window before it (as the collector prices only vehicles it
  // saw), the newest one interval before now, each priced for the interval from the
  // vehicle's messages in that window.
  coro::Task<int> Backfill() {
    auto batch = co_await conn_->PrepareBatch(Insert());
    if (!batch) {
      Say(absl::StrCat("cannot insert into ", Where(o_), ": ", batch.error().Text()));
      co_return 1;
    }
    const std::vector<std::string> columns = store::CostMetricsColumnNames();
    // Names and order both count: the right columns in another order are refused too.
    if (batch->ColumnNames() != columns) {
      batch->Abort();
      Say(absl::StrCat("cannot back-fill ", Where(o_), ": its columns are (",
                       absl::StrJoin(batch->ColumnNames(), ", "), "), want (",
                       absl::StrJoin(columns, ", "), ")"));
      co_return 1;
    }
    Instant end = WholeSeconds(timeutil::Now());
    // Dividing two durations gives a whole number and drops the rest: 1 day by 1 hour is 24
    // cycles, 25 hours by 2 hours is 12.
    int64_t cycles = o_.backfill / o_.interval;
    std::optional<clickhouse::Batch> current(std::move(*batch));
    uint64_t written = 0;
    Instant first = end, last = end;
    // Counts down so that the samples are written from oldest to newest. With 24 hourly cycles, k
    // = 24 is a day before `end` and k = 1 one hour before it.
    for (int64_t k = cycles; k >= 1 && !stop_.requested; --k) {
      Instant at = end;
      at.time -= k * o_.interval;
      // `first` and `last` serve the closing message only.
      if (k == cycles) first = at;
      last = at;
      if (!current) {
        auto next = co_await conn_->PrepareBatch(Insert());
        if (!next) {
          Say(absl::StrCat("back-fill failed after ", written, " samples: ", next.error().Text()));
          co_return 1;
        }
        current.emplace(std::move(*next));
      }
      for (const Vehicle& v : fleet_) {
        uint64_t messages =
            MessagesBetween(v, at.time - costmodel::kCollectionWindow, at.time, o_.day);
        if (messages == 0) continue;
        if (auto err =
                current->Append(store::CostRow(PriceSample(v.vin, messages, at, o_.interval)))) {
          Say(absl::StrCat("back-fill failed after ", written, " samples: ", err.Text()));
          co_return 1;
        }
      }
      // Checked once per cycle and not per row, so all samples of one moment go into the same
      // insert and a batch may grow beyond the limit by part of a fleet. The last cycle sends
      // whatever is left.
      if (current->Rows() >= kRowsPerInsert || k == 1) {
        std::size_t rows = current->Rows();
        if (rows == 0) {  // nobody sent anything in the last windows
          current->Abort();
          current.reset();
          continue;
        }
        if (auto err = co_await current->Send()) {
          Say(absl::StrCat("back-fill failed after ", written, " samples: ", err.Text()));
          co_return 1;
        }
        // Adds the true number of rows, since a batch here can hold more than kRowsPerInsert.
        written += rows;
        current.reset();
      }
    }
    // A batch is still open here only after a stop, or when the period is shorter than one
    // interval and the loop never ran. Its rows are not part of `written`.
    if (current) current->Abort();
    if (stop_.requested) {
      Say(absl::StrFormat("back-fill stopped after %d samples", written));
      // A stopped back-fill is incomplete and so ends with 1, whereas steady mode has no natural
      // end and returns 0 when stopped.
      co_return 1;
    }
    Say(
        absl::StrFormat("back-filled %d samples for %d vehicles (%s) into %s, one every %s "
                        "from %s to %s",
                        written, fleet_.size(), BandCounts(fleet_), Where(o_),
                        timeutil::FormatDuration(o_.interval), timeutil::FormatRFC3339(first),
                        timeutil::FormatRFC3339(last)));
    co_return 0;
  }

  Options o_;
  // More than a list of vehicles: the steady loop and the history move each vehicle's telemetry
  // on, and the loop also keeps the fractions of due messages in it.
  std::vector<Vehicle> fleet_;
  Stop& stop_;
  // Passed to each Drive call as the running random state, so the order of those calls decides
  // what each vehicle gets.
  uint64_t rng_;
  std::shared_ptr<clickhouse::Conn> conn_;
  // How MessageRow fills the table's columns. Steady sets it before the first row is built, and
  // the back-fill does without it.
  std::vector<Fill> plan_;
};

// The service's lookup rule: a variable's value when it is set and not empty, else `dflt`.
std::string GetEnv(const std::string& name, const std::string& dflt) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr || *v == '\0' ? dflt : v;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseFlags(args, GetEnv);
  if (!parsed) {
    std::fprintf(stderr, "fleet-sim: %s\nrun fleet-sim --help for the flags\n",
                 parsed.error().c_str());
    return 2;
  }
  Options o = std::move(*parsed);
  if (o.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  std::vector<Vehicle> fleet = MakeFleet(o.vehicles, o.mix, o.rates, o.seed);
  // In a back-fill no notes are given. They go to standard error, so the output of --list stays
  // one line per vehicle.
  if (o.mode != Mode::kBackfill) {
    for (const std::string& w : BandWarnings(o.rates, SplitByMix(o.vehicles, o.mix))) {
      std::fprintf(stderr, "fleet-sim: note: %s\n", w.c_str());
    }
  }
  if (o.mode == Mode::kList) {
    for (const Vehicle& v : fleet) {
      std::printf("%s %s %llu %s\n", v.vin.c_str(),
                  std::string(records::BandShortName(v.band)).c_str(),
                  static_cast<unsigned long long>(v.MessagesPerWindow()),
                  std::string(UsageName(v.usage)).c_str());
    }
    return 0;
  }

  asio::io_context io;
  // The signal handler and the simulator both refer to this object, so it is declared before them
  // and outlives both.
  Stop stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error here means that the wait was cancelled at the end of the run, which is no request
    // to stop. The wait is not renewed, so only the first signal is acted on.
    if (!ec) stop.Request();
  });
  // Counts as failed until the simulator has delivered a result.
  int status = 1;
  Simulator sim(std::move(o), std::move(fleet), stop);
  // Called once Run has finished. An exception that escaped it is reported and turned into status
  // 1.
  asio::co_spawn(io, sim.Run(), [&](std::exception_ptr e, int result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Say(absl::StrCat("failed: ", ex.what()));
      }
      result = 1;
    }
    status = result;
    // The pending wait for a signal counts as work, and without this io.run() would not return
    // after the simulator has ended.
    signals.cancel();
  });
  // Runs the simulator and the signal handler on this one thread, which is what lets them share
  // `stop` without locks.
  io.run();
  return status;
}

}  // namespace
}  // namespace fleetsim

int main(int argc, char** argv) { return fleetsim::Main(argc, argv); }
