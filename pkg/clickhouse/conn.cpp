// The handle: statements taken from the pool, rendered, sent, and their replies handed to
// the result stream (rows.cpp) or the batch (batch.cpp); each reported to the observer.
#include <absl/time/clock.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/clickhouse/batch_impl.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/clickhouse/pool.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/clickhouse/render.h"
#include "pkg/clickhouse/rows_impl.h"
#include "pkg/clickhouse/statement_report.h"

namespace clickhouse {

namespace {

// Reads the reply of a statement up to its end of stream, under the deadline already set,
// counting into `rows` (when given) the rows of its data blocks, which are dropped; the
// connection goes back to the pool only when the reply ended.
coro::Task<errors::Error> FinishStatement(PooledConn& pc, uint64_t* rows = nullptr) {
  ServerPacket packet;
  for (;;) {
    if (auto e = co_await pc->ReadPacket(&packet)) co_return e;
    switch (packet.code) {
      case ServerCode::kData:
        // The reply may come in several blocks, so counts are added up: blocks of 0, 3 and 2 rows
        // make 5. The caller must have set the start value.
        if (rows != nullptr) *rows += packet.block.rows;
        break;
      case ServerCode::kException:
        co_return ServerError(packet.exception);
      case ServerCode::kEndOfStream:
        pc.Done();
        co_return errors::Error();
      // These answer requests that are not made while a statement runs, so the two sides are out
      // of step and the rest of the reply cannot be relied on.
      case ServerCode::kHello:
      case ServerCode::kPong:
        co_return ClientError("unexpected packet during a statement");
      // The other packets, such as progress, do not affect the outcome and are passed over.
      default:
        break;
    }
  }
}

}  // namespace

Conn::Conn(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}
Conn::~Conn() = default;

Result<std::shared_ptr<Conn>> Conn::Open(Options options) {
  // Too small a limit is an error, while an idle limit above the open limit is merely lowered: 10
  // idle with 5 open becomes 5.
  if (options.max_open_conns < 1)
    return std::unexpected(ClientError("max_open_conns must be at least 1"));
  if (options.max_idle_conns < 0)
    return std::unexpected(ClientError("max_idle_conns must not be negative"));
  if (options.max_idle_conns > options.max_open_conns)
    options.max_idle_conns = options.max_open_conns;
  return std::shared_ptr<Conn>(new Conn(std::move(options)));
}

const Options& Conn::options() const { return pool_->options(); }
PoolStats Conn::Stats() const { return pool_->Stats(); }

// Gets a connection for a statement that obeys ctx, which is tested before and after the wait for
// the pool. The context is attached to the connection only at the end, when the caller is about to
// send.
coro::Task<Result<PooledConn>> Conn::Take(coro::Context ctx) {
  const auto not_sent = [&ctx] {
    return std::unexpected(errors::Wrap(ctx.Err(), "clickhouse: statement not sent"));
  };
  // A context that has already ended does not queue for a connection.
  if (ctx.Done()) co_return not_sent();
  std::optional<absl::Time> deadline;
  if (ctx.deadline()) {
    // The context counts on the steady clock and the pool on wall time, so what is carried over is
    // the time left: a context ending in 2 s becomes now plus 2 s. Without a context deadline the
    // pool is given none.
    deadline = absl::Now() + absl::FromChrono(*ctx.deadline() - std::chrono::steady_clock::now());
  }
  auto pc = co_await pool_->Acquire(deadline);
  if (!pc) co_return std::unexpected(pc.error());
  // Waiting for the slot or the dial may have outlasted the context.
  if (ctx.Done()) {
    // Nothing has been sent, so the connection is returned to the pool for the next statement.
    pc->Done();
    co_return not_sent();
  }
  (*pc)->Watch(ctx);
  co_return std::move(*pc);
}

coro::Task<errors::Error> Conn::Exec(std::string_view query, std::vector<Param> args) {
  co_return co_await Exec(coro::Context(), query, std::move(args));
}

coro::Task<errors::Error> Conn::Exec(coro::Context ctx, std::string_view query,
                                     std::vector<Param> args) {
  co_return co_await Exec(std::move(ctx), query, std::move(args), std::vector<Setting>());
}

coro::Task<errors::Error> Conn::Exec(coro::Context ctx, std::string_view query,
                                     std::vector<Param> args, std::vector<Setting> settings) {
  // Set up before the connection is taken, so failing to get one is reported as a failed statement
  // too.
  StatementReport report(options().observer, StatementKind::kExec, false);
  // The caller's view need not outlive the first suspension.
  errors::Error err =
      co_await RunExec(std::move(ctx), std::string(query), std::move(args), std::move(settings));
  report.Done(!err);
  co_return err;
}

coro::Task<errors::Error> Conn::RunExec(coro::Context ctx, std::string text,
                                        std::vector<Param> args, std::vector<Setting> settings) {
  auto pc = co_await Take(std::move(ctx));
  if (!pc) co_return pc.error();
  // Rendering needs the time zone of the server that will run the statement, so it has to wait
  // until a connection is at hand.
  auto rendered = RenderQuery(text, args, (*pc)->server().timezone);
  if (!rendered) {
    // A bad argument is no fault of the connection, which has sent nothing and is handed back.
    pc->Done();
    co_return rendered.error();
  }
  (*pc)->BoundEachWait(options().read_timeout);
  // After a failed send there is no Done(): part of the query may be on its way, so the connection
  // must not serve another statement.
  if (auto e = co_await (*pc)->SendQuery(*rendered, settings)) co_return e;
  co_return co_await FinishStatement(*pc);
}

coro::Task<Result<Rows>> Conn::Query(std::string_view query, std::vector<Param> args) {
  co_return co_await Query(coro::Context(), query, std::move(args));
}

coro::Task<Result<Rows>> Conn::Query(coro::Context ctx, std::string_view query,
                                     std::vector<Param> args) {
  StatementReport report(options().observer, StatementKind::kQuery, true);
  Result<Rows> rows = co_await RunQuery(std::move(ctx), std::string(query), std::move(args));
  // A failure to start is reported at once, and so is a reply that ended without error. In the
  // remaining cases the outcome is still open or the error lies in the rows, and the report moves
  // there along with them.
  if (!rows) {
    report.Done(false);
  } else if (rows->impl_->done && !rows->impl_->err) {
    report.Done(true);  // a statement without a result
  } else {
    rows->impl_->report = std::move(report);  // told when the rows end
  }
  co_return rows;
}

coro::Task<Result<Rows>> Conn::RunQuery(coro::Context ctx, std::string text,
                                        std::vector<Param> args) {
  auto pc = co_await Take(std::move(ctx));
  if (!pc) co_return std::unexpected(pc.error());
  // As in RunExec, arguments are rendered for this server's time zone, and an error here gives the
  // connection back unused.
  auto rendered = RenderQuery(text, args, (*pc)->server().timezone);
  if (!rendered) {
    pc->Done();
    co_return std::unexpected(rendered.error());
  }
  (*pc)->BoundEachWait(options().read_timeout);
  if (auto e = co_await (*pc)->SendQuery(*rendered)) co_return std::unexpected(e);

  auto impl = std::make_unique<Rows::Impl>();
  // From here on the rows own the connection and keep it beyond this call. It is moved before
  // Start, so if Start fails, it goes away together with impl.
  impl->conn = std::move(*pc);
  // The reply may already be over after this, which Query finds in impl's done flag.
  if (auto e = co_await impl->Start()) co_return std::unexpected(e);
  co_return Rows(std::move(impl));
}

coro::Task<Row> Conn::QueryRow(std::string_view query, std::vector<Param> args) {
  co_return co_await QueryRow(coro::Context(), query, std::move(args));
}

coro::Task<Row> Conn::QueryRow(coro::Context ctx, std::string_view query, std::vector<Param> args) {
  Row row;
  // Runs as an ordinary query and is reported as one. Errors are not returned but stored in the
  // Row, so the caller meets them there.
  auto rows = co_await Query(std::move(ctx), query, std::move(args));
  if (!rows) {
    row.err_ = rows.error();
    co_return row;
  }
  if (!co_await rows->Next()) {
    // Next gives false both after a failure and for an empty result; only the second becomes
    // ErrNoRows.
    row.err_ = rows->Err() ? rows->Err() : ErrNoRows();
    co_return row;
  }
  // Must come before rows is moved away below, as it works on the same impl. Its error is kept
  // apart from err_, because by then a row has been read.
  row.close_err_ = co_await rows->impl_->Drain();
  row.rows_.emplace(std::move(*rows));
  co_return row;
}

coro::Task<Result<Batch>> Conn::PrepareBatch(std::string_view query) {
  co_return co_await PrepareBatch(query, std::vector<Setting>());
}

coro::Task<Result<Batch>> Conn::PrepareBatch(std::string_view query,
                                             std::vector<Setting> settings) {
  // Created ahead of the work so that a refused statement or a missing connection counts as a
  // failed insert.
  StatementReport report(options().observer, StatementKind::kInsert, false);
  Result<Batch> batch = co_await RunPrepareBatch(query, std::move(settings));
  if (!batch) {
    report.Done(false);
  } else {
    batch->impl_->report = std::move(report);  // told when the batch is sent or dropped
  }
  co_return batch;
}

coro::Task<Result<Batch>> Conn::RunPrepareBatch(std::string_view query,
                                                std::vector<Setting> settings) {
  // Done before a connection is taken, so a query that is not accepted costs no slot. It is also
  // the only use of query and comes before the first suspension, so the view needs no copy.
  auto statement = InsertStatement(query);
  if (!statement) co_return std::unexpected(statement.error());
  // There is no context here, so the wait for a connection is given no deadline.
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return std::unexpected(pc.error());
  // The bound stays with the batch: every block's send and the final reply.
  (*pc)->BoundEachWait(options().read_timeout);
  // The query goes out now and the connection then stays with the batch, so an unfinished batch
  // occupies one of the pool's connections.
  if (auto e = co_await (*pc)->SendQuery(*statement, settings)) co_return std::unexpected(e);
  auto impl = std::make_unique<Batch::Impl>();
  // Moved before Start for the same reason as in RunQuery: if Start fails, the connection goes
  // with impl.
  impl->conn = std::move(*pc);
  if (auto e = co_await impl->Start(*statement)) co_return std::unexpected(e);
  co_return Batch(std::move(impl));
}

coro::Task<Result<ServerInfo>> Conn::Server() {
  // What an earlier connection learned is good enough and costs no wait. Only if there is nothing
  // yet is a connection taken, just to read what its server told about itself.
  if (auto info = pool_->LastServerInfo()) co_return *info;
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return std::unexpected(pc.error());
  // Copied out before Done(), after which the connection is no longer ours to read.
  ServerInfo info = (*pc)->server();
  pc->Done();
  co_return info;
}

coro::Task<errors::Error> Conn::Ping(absl::Duration timeout) {
  StatementReport report(options().observer, StatementKind::kPing, false);
  // Goes through the pool and a real query, so success shows that a connection can be had and that
  // the server runs statements. The row count is dropped.
  Result<uint64_t> rows = co_await RunProbe("SELECT 1", timeout);
  report.Done(rows.has_value());
  co_return rows ? errors::Error() : rows.error();
}

coro::Task<Result<uint64_t>> Conn::Probe(std::string_view query, absl::Duration timeout) {
  StatementReport report(options().observer, StatementKind::kPing, false);
  // Copied because the probe waits for the pool before it sends the text.
  Result<uint64_t> rows = co_await RunProbe(std::string(query), timeout);
  report.Done(rows.has_value());
  co_return rows;
}

coro::Task<Result<uint64_t>> Conn::RunProbe(std::string text, absl::Duration timeout) {
  // One deadline covers both the wait for a connection and the reply: with a timeout of 5 s, 2 s
  // spent in Acquire leave 3 s for the rest.
  const absl::Time deadline = absl::Now() + timeout;
  auto pc = co_await pool_->Acquire(deadline);
  if (!pc) co_return std::unexpected(pc.error());
  const absl::Duration left = deadline - absl::Now();
  // The connection may arrive just as the time runs out. Nothing has been sent, so it is returned
  // rather than given a deadline of zero or less.
  if (left <= absl::ZeroDuration()) {
    pc->Done();
    co_return std::unexpected(
        ClientError("ping: no time left for the reply after " + timeutil::FormatDuration(timeout)));
  }
  // Set before sending: the reply must be in by the deadline, or the read fails, the
  // connection is marked broken and the pooled connection closes it, freeing its slot.
  (*pc)->SetDeadline(left);
  if (auto e = co_await (*pc)->SendQuery(text)) co_return std::unexpected(e);
  uint64_t rows = 0;
  if (auto e = co_await FinishStatement(*pc, &rows)) co_return std::unexpected(e);
  co_return rows;
}

}  // namespace clickhouse
