// The rows of a query as they stream in, and the first row of a single-row query.
#include <absl/strings/str_cat.h>

#include <memory>
#include <utility>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/clickhouse/rows_impl.h"
#include "pkg/clickhouse/scan.h"

namespace clickhouse {

// Unlike NextBlock, this returns its errors without calling Fail, so err, done and the report are
// left as they were. Reading stops at the first block that has columns; everything after it is
// left on the connection for NextBlock or Drain.
coro::Task<errors::Error> Rows::Impl::Start() {
  for (;;) {
    if (auto e = co_await conn->ReadPacket(&packet)) co_return e;
    switch (packet.code) {
      case ServerCode::kData:
        // A block without columns can't describe the result, so the wait goes on. The break leaves
        // only the switch, not the loop.
        if (packet.block.columns.empty()) break;
        // The columns must be taken before the block is moved away below.
        SetColumns(packet.block);
        if (packet.block.rows > 0) {
          block = std::move(packet.block);
          pending = true;
        }
        co_return errors::Error();
      case ServerCode::kException:
        co_return ServerError(packet.exception);
      case ServerCode::kEndOfStream:
        // A statement without a result: no columns, no rows.
        done = true;
        conn.Done();
        co_return errors::Error();
      case ServerCode::kHello:
      case ServerCode::kPong:
        co_return ClientError("unexpected packet during a query");
      default:
        break;
    }
  }
}

// The three vectors grow together, so index i means the same column in each, and ScanRow picks the
// zone of column i that way. Nothing is cleared first, so a second call would append the columns
// again.
void Rows::Impl::SetColumns(const Block& b) {
  for (const BlockColumn& c : b.columns) {
    names.push_back(c.name);
    types.push_back(c.type->name);
    const std::string& tz = c.type->Innermost().timezone;
    // A column type without a time zone of its own uses the server's zone.
    zones.push_back(tz.empty() ? conn->server_zone() : conn->ZoneNamed(tz));
  }
}

// The block is moved out because the next ReadPacket reuses the packet. An empty totals block is
// ignored, so has_totals guarantees the row 0 that ScanTotals reads.
void Rows::Impl::KeepTotals() {
  if (packet.code != ServerCode::kTotals || packet.block.rows == 0) return;
  totals = std::move(packet.block);
  has_totals = true;
}

// Setting done is what ends the loops in NextBlock and Drain. The block and row number are left
// alone, which Drain depends on. The connection is discarded, as the rest of the stream was not
// read.
void Rows::Impl::Fail(errors::Error e) {
  err = std::move(e);
  done = true;
  has_row = pending = false;
  conn.Discard();
  report.Done(false);
}

// Only for a stream read to its end, where the connection has nothing left over from this query
// and can be handed back.
void Rows::Impl::End() {
  done = true;
  conn.Done();
  report.Done(true);
}

coro::Task<bool> Rows::Impl::NextBlock() {
  while (!done) {
    if (auto e = co_await conn->ReadPacket(&packet)) {
      Fail(e);
      co_return false;
    }
    switch (packet.code) {
      case ServerCode::kData:
        // Next sets row to 0 after a true result, so a block without rows must never be returned.
        if (packet.block.rows == 0) break;
        // Names and zones were sized by the header. A block of another width would no longer line
        // up with them when a row is scanned.
        if (packet.block.columns.size() != names.size()) {
          Fail(ClientError(absl::StrCat("result block of ", packet.block.columns.size(),
                                        " columns after a header of ", names.size())));
          co_return false;
        }
        block = std::move(packet.block);
        co_return true;
      case ServerCode::kException:
        Fail(ServerError(packet.exception));
        co_return false;
      case ServerCode::kEndOfStream:
        End();
        co_return false;
      case ServerCode::kHello:
      case ServerCode::kPong:
        Fail(ClientError("unexpected packet during a query"));
        co_return false;
      case ServerCode::kTotals:
        KeepTotals();
        break;
      default:  // progress, profile info and events, logs, extremes
        break;
    }
  }
  co_return false;
}

// Data blocks are read into packet and dropped there, never moved into block, so the current row
// survives. Call it only with a current row, because has_row is set to true at the end whatever it
// was before.
coro::Task<errors::Error> Rows::Impl::Drain() {
  while (!done) {
    if (auto e = co_await conn->ReadPacket(&packet)) {
      Fail(e);
      break;
    }
    if (packet.code == ServerCode::kException) {
      Fail(ServerError(packet.exception));
    } else if (packet.code == ServerCode::kEndOfStream) {
      End();
    } else if (packet.code == ServerCode::kHello || packet.code == ServerCode::kPong) {
      Fail(ClientError("unexpected packet during a query"));
    } else {
      KeepTotals();
    }
  }
  const bool failed = static_cast<bool>(err);
  // The current row stays readable: Fail cleared only the flags.
  has_row = true;
  co_return failed ? err : errors::Error();
}

// With done set from the start, a default Rows acts as an ended, empty result: Next returns false
// without touching a connection.
Rows::Rows() : impl_(std::make_unique<Impl>()) { impl_->done = true; }
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old stream must be closed while its state is still here; after the move it is gone.
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

// Rows come from three places in turn: the pending first block, the rest of the current block,
// then the stream. With a block of 3 rows, row goes 0, 1, 2; at 2 the test 2 + 1 < 3 fails and the
// next block is read.
coro::Task<bool> Rows::Next() {
  Impl& m = *impl_;
  if (m.pending) {
    m.pending = false;
    m.has_row = true;
    m.row = 0;
    co_return true;
  }
  if (m.has_row && m.row + 1 < m.block.rows) {
    ++m.row;
    co_return true;
  }
  // Cleared before the read, which may overwrite the block, so that an end or an error leaves no
  // current row.
  m.has_row = false;
  if (!co_await m.NextBlock()) co_return false;
  m.has_row = true;
  m.row = 0;
  co_return true;
}

// False means only that no further row is in memory, not that the result has ended. The current
// row is then kept, and Next can carry on from it.
bool Rows::NextBuffered() {
  Impl& m = *impl_;
  if (m.pending) {
    m.pending = false;
    m.has_row = true;
    m.row = 0;
    return true;
  }
  if (m.has_row && m.row + 1 < m.block.rows) {
    ++m.row;
    return true;
  }
  return false;
}

errors::Error Rows::Scan(std::span<const Target> targets) {
  const Impl& m = *impl_;
  if (!m.has_row) return ClientError("scan without a current row");
  // ScanRow indexes the columns by target and doesn't check the count itself.
  if (targets.size() != m.block.columns.size()) {
    return ClientError(absl::StrCat("scan of ", m.block.columns.size(), " columns into ",
                                    targets.size(), " targets"));
  }
  return ScanRow(m.block, m.row, m.zones, targets);
}

errors::Error Rows::ScanTotals(std::span<const Target> targets) const {
  const Impl& m = *impl_;
  if (!m.done || m.err) return ClientError("totals of a result that has not ended cleanly");
  if (!m.has_totals) return ErrNoRows();
  if (targets.size() != m.totals.columns.size()) {
    return ClientError(absl::StrCat("scan of ", m.totals.columns.size(), " columns into ",
                                    targets.size(), " targets"));
  }
  return ScanRow(m.totals, 0, m.zones, targets);
}

const errors::Error& Rows::Err() const { return impl_->err; }

void Rows::Close() {
  if (!impl_) return;
  Impl& m = *impl_;
  // A finished stream has already given up its connection, so a repeated Close only clears the row
  // flags. A moved-from Rows has no state at all and returns above.
  if (!m.done) {
    // Abandoned midway: ask the server to stop, and close the connection.
    if (m.conn) m.conn->CancelNoWait();
    m.done = true;
    m.conn.Discard();
  }
  m.has_row = m.pending = false;
}

const std::vector<std::string>& Rows::ColumnNames() const { return impl_->names; }
const std::vector<std::string>& Rows::ColumnTypes() const { return impl_->types; }

// An error of the query comes first, then one of the conversion. A close error is reported last,
// so the targets may already be filled when this returns an error.
errors::Error Row::Scan(std::span<const Target> targets) {
  if (err_) return err_;
  if (auto e = rows_->Scan(targets)) return e;
  return close_err_;
}

}  // namespace clickhouse
