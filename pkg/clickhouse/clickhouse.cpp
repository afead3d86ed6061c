// The statement API: handles, queries with their rows, single-row queries, batch inserts.
#include "pkg/clickhouse/clickhouse.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <boost/asio/buffer.hpp>

#include <deque>

#include "pkg/clickhouse/column_writer.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/clickhouse/pool.h"
#include "pkg/clickhouse/protocol.h"

namespace clickhouse {

namespace asio = boost::asio;
using timeutil::Instant;

// Runs statements over pooled connections and puts their results into the caller's variables. A
// call takes a connection, prepares the text, sends it and reads packets until the reply is
// settled. A query leaves the connection inside Rows, which steps through blocks and converts
// cells on Scan; an insert leaves it inside Batch until Send. Done hands a connection back only
// when its reply has ended or nothing was sent on it. A StatementReport goes along with a
// statement and tells the observer how it ended.
const errors::Error& ErrNoRows() {
  // Allocated once and never freed, so the reference stays good even while other statics are being
  // destroyed.
  static const errors::Error* err = new errors::Error(errors::New("sql: no rows in result set"));
  return *err;
}

// Walks from the outermost error inwards to the first text that begins with "code: " and has a
// number before its first comma, so "code: 60, no such table" gives 60. A wrapper's own text need
// not match, because the error inside it is tried next.
std::optional<int> ServerErrorCode(const errors::Error& err) {
  for (errors::Error e = err; e; e = e.Unwrap()) {
    std::string_view t = e.Text();
    if (!absl::StartsWith(absl::string_view(t.data(), t.size()), "code: ")) continue;
    t.remove_prefix(6);
    const std::size_t comma = t.find(',');
    int code = 0;
    if (comma != std::string_view::npos &&
        absl::SimpleAtoi(absl::string_view(t.data(), comma), &code)) {
      return code;
    }
  }
  return std::nullopt;
}

namespace {

// ---- scanning ------------------------------------------------------------------------

const char* CellKind(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull:
      return "NULL";
    case Cell::Kind::kUnsigned:
      return "unsigned integer";
    case Cell::Kind::kSigned:
      return "signed integer";
    case Cell::Kind::kFloat:
      return "float";
    case Cell::Kind::kText:
      return "text";
    case Cell::Kind::kDate:
    case Cell::Kind::kDateTime:
    case Cell::Kind::kDateTime64:
      return "date-time";
    case Cell::Kind::kNothing:
      return "Nothing";
  }
  return "value";
}

// Sets an instant, keeping the target's zone when it is the same zone already (the usual
// case row after row), so that only the time changes.
void SetInstant(Instant* out, absl::Time t, const timeutil::Zone& zone) {
  // The time is set without condition; comparing the zone first saves copying its name for each
  // row.
  out->time = t;
  if (out->zone.tz != zone.tz || out->zone.kind != zone.kind || out->zone.name != zone.name) {
    out->zone = zone;
  }
}

// Converts a date or time cell; for other kinds, NULL among them, it returns false and leaves *out
// as it was.
bool ToInstant(const Cell& c, const timeutil::Zone& zone, Instant* out) {
  switch (c.kind) {
    case Cell::Kind::kDate:
      // The cell counts days from 1970-01-01, and the day begins at midnight in the column's zone:
      // 1 is 1970-01-02 00:00 there, not in UTC.
      SetInstant(out, absl::FromCivil(absl::CivilDay(1970, 1, 1) + c.i, zone.tz), zone);
      return true;
    case Cell::Kind::kDateTime:
      SetInstant(out, absl::FromUnixSeconds(c.i), zone);
      return true;
    case Cell::Kind::kDateTime64: {
      // The scale is the number of ticks in a second, 1000 for precision 3.
      int64_t scale = 1;
      for (int k = 0; k < c.precision; ++k) scale *= 10;
      int64_t secs = c.i / scale, rem = c.i % scale;
      // Division rounds towards zero, so times before 1970 need a step down: -1500 at precision 3
      // gives -1 and -500, which becomes -2 seconds plus 500 ticks, that is -1.5 s.
      if (rem < 0) {
        --secs;
        rem += scale;
      }
      // Ticks become nanoseconds by a whole factor, 1000000 at precision 3; the factor stays whole
      // up to precision 9.
      SetInstant(out, absl::FromUnixSeconds(secs) + absl::Nanoseconds(rem * (1000000000 / scale)),
                 zone);
      return true;
    }
    default:
      return false;
  }
}

// Assigns one cell to its target. Returns null on success, else the target's name for the
// error text.
const char* Assign(const Cell& c, const Target& target, const timeutil::Zone& zone) {
  // Only the optional targets look at this. For the others a NULL fails the kind check and is
  // reported as a mismatch.
  const bool null = c.kind == Cell::Kind::kNull;
  // Widening is allowed and narrowing is not, whatever the value: a 16-bit cell fits a uint32_t, a
  // 64-bit cell holding 5 does not. Signed and unsigned never mix.
  auto unsigned_fits = [&](int bits) { return c.kind == Cell::Kind::kUnsigned && c.bits <= bits; };
  auto signed_fits = [&](int bits) { return c.kind == Cell::Kind::kSigned && c.bits <= bits; };
  return std::visit(
      [&](auto* p) -> const char* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (c.kind != Cell::Kind::kText) return "text";
          p->assign(c.text.data(), c.text.size());
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (null) {
            p->reset();
          } else if (c.kind == Cell::Kind::kText) {
            p->emplace(c.text.data(), c.text.size());
          } else {
            return "optional text";
          }
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (!unsigned_fits(64)) return "uint64";
          *p = c.u;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          if (!unsigned_fits(32)) return "uint32";
          *p = static_cast<uint32_t>(c.u);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!signed_fits(64)) return "int64";
          *p = c.i;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          if (!signed_fits(32)) return "int32";
          *p = static_cast<int32_t>(c.i);
        } else if constexpr (std::is_same_v<T, double>) {
          if (c.kind != Cell::Kind::kFloat) return "double";
          *p = c.f;
        } else if constexpr (std::is_same_v<T, Instant>) {
          if (!ToInstant(c, zone, p)) return "instant";
        } else if constexpr (std::is_same_v<T, std::optional<Instant>>) {
          if (null) {
            p->reset();
          } else {
            // An instant already there is kept, so SetInstant can find its zone unchanged from the
            // row before.
            if (!p->has_value()) p->emplace();
            if (!ToInstant(c, zone, &**p)) {
              // Clears the instant that emplace may just have made, so a failed conversion does
              // not look like a value.
              p->reset();
              return "optional instant";
            }
          }
        } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
          if (null) {
            p->reset();
          } else if (unsigned_fits(64)) {
            *p = c.u;
          } else {
            return "optional uint64";
          }
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (null) {
            p->reset();
          } else if (signed_fits(64)) {
            *p = c.i;
          } else {
            return "optional int64";
          }
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          if (null) {
            p->reset();
          } else if (c.kind == Cell::Kind::kFloat) {
            *p = c.f;
          } else {
            return "optional double";
          }
        }
        return nullptr;
      },
      target);
}

// The common plain column types into their natural targets, without the general
// conversion. False when the pair is not one of them.
bool ScanPlain(const Column& col, std::size_t row, const Target& target,
               const timeutil::Zone& zone) {
  // May be null, and each fixed-width case checks it before reading; false then sends the cell
  // through At and Assign.
  const void* fixed = col.fixed_data();
  switch (col.type().code) {
    case TypeCode::kString: {
      auto* p = std::get_if<std::string*>(&target);
      const char* chars;
      const std::size_t* ends;
      if (!p || !col.Strings(&chars, &ends)) return false;
      // The strings lie end to end and ends holds where each one stops. For "ab", "" and "cde" the
      // ends are 2, 2 and 5, so row 2 starts at 2 and takes 3 characters.
      const std::size_t begin = row == 0 ? 0 : ends[row - 1];
      (*p)->assign(chars + begin, ends[row] - begin);
      return true;
    }
    case TypeCode::kFloat64:
      if (auto* p = std::get_if<double*>(&target); p && fixed) {
        **p = static_cast<const double*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kUInt32:
      if (!fixed) return false;
      if (auto* p = std::get_if<uint32_t*>(&target)) {
        **p = static_cast<const uint32_t*>(fixed)[row];
        return true;
      }
      // The array is still read as 32-bit elements and each value widened; reading it as uint64_t
      // would join two rows into one.
      if (auto* p = std::get_if<uint64_t*>(&target)) {
        **p = static_cast<const uint32_t*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kUInt64:
      if (auto* p = std::get_if<uint64_t*>(&target); p && fixed) {
        **p = static_cast<const uint64_t*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kDateTime:
      if (auto* p = std::get_if<Instant*>(&target); p && fixed) {
        SetInstant(*p, absl::FromUnixSeconds(static_cast<const uint32_t*>(fixed)[row]), zone);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// ---- statements as the observer sees them -------------------------------------------

namespace {

// Tells the handle's observer of one statement, once: explicitly with its outcome, or when
// dropped with `dropped_ok` (a result abandoned midway is no failure; a batch never sent is).
class StatementReport {
 public:
  StatementReport() = default;
  StatementReport(std::shared_ptr<Observer> observer, StatementKind kind, bool dropped_ok)
      : observer_(std::move(observer)),
        kind_(kind),
        dropped_ok_(dropped_ok),
        start_(std::chrono::steady_clock::now()) {}
  // The members first take their defaults, so the assignment finds no observer of its own to tell.
  StatementReport(StatementReport&& o) noexcept { *this = std::move(o); }
  StatementReport& operator=(StatementReport&& o) noexcept {
    if (this != &o) {
      // A report still open here would be lost when overwritten, so it is told first, with the
      // outcome for a dropped statement.
      Done(dropped_ok_);
      observer_ = std::move(o.observer_);
      kind_ = o.kind_;
      dropped_ok_ = o.dropped_ok_;
      start_ = o.start_;
    }
    return *this;
  }
  ~StatementReport() { Done(dropped_ok_); }

  // The observer doubles as the flag for a report still owed. Letting go of it makes later calls
  // and the destructor silent, and a report without an observer does nothing.
  void Done(bool ok) {
    if (!observer_) return;
    observer_->StatementDone(kind_, ok, std::chrono::steady_clock::now() - start_);
    observer_.reset();
  }

 private:
  std::shared_ptr<Observer> observer_;
  StatementKind kind_ = StatementKind::kQuery;
  bool dropped_ok_ = true;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// ---- rows ----------------------------------------------------------------------------

struct Rows::Impl {
  StatementReport report;
  PooledConn conn;
  std::vector<std::string> names, types;
  std::vector<timeutil::Zone> zones;  // per column: the zone of its instants
  // Incoming packets are read here and not into block, so reading on does not disturb the row
  // being scanned.
  ServerPacket packet;
  Block block;  // the block holding the current row
  std::size_t row = 0;
  bool has_row = false;  // block/row name a current row
  bool pending = false;  // block holds rows that Next has not reached yet
  bool done = false;     // the stream has ended (or was abandoned)
  errors::Error err;

  // Takes the header (or first data) block's columns.
  void SetColumns(const Block& b) {
    for (const BlockColumn& c : b.columns) {
      names.push_back(c.name);
      types.push_back(c.type->name);
      // A zone written in the column's type wins; otherwise the server's own zone applies.
      const std::string& tz = c.type->Innermost().timezone;
      zones.push_back(tz.empty() ? conn->server_zone() : conn->ZoneNamed(tz));
    }
  }

  // Ends the stream with an error. The flags are cleared so that Scan refuses, and the connection
  // is discarded since its reply may not have been read to the end.
  void Fail(errors::Error e) {
    err = std::move(e);
    done = true;
    has_row = pending = false;
    conn.Discard();
    report.Done(false);
  }

  // Ends the stream in good order. The reply is complete, so the connection can serve another
  // statement; has_row is left alone, which lets Drain keep the row.
  void End() {
    done = true;
    conn.Done();
    report.Done(true);
  }

  // The next block with rows into `block`; false at the end of the stream or on an error.
  coro::Task<bool> NextBlock() {
    // Once done is set this returns false without touching the connection, so calling Next again
    // after the end does no harm.
    while (!done) {
      if (auto e = co_await conn->ReadPacket(&packet)) {
        Fail(e);
        co_return false;
      }
      switch (packet.code) {
        case ServerCode::kData:
          // A block without rows carries nothing to step through, so reading goes on.
          if (packet.block.rows == 0) break;
          // Names and zones were fixed by the first block, and Scan indexes zones by the block's
          // columns, so the counts must agree.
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
        default:  // progress, profile info and events, logs, totals, extremes
          break;
      }
    }
    co_return false;
  }

  // Reads the rest of the stream without touching the current row.
  coro::Task<errors::Error> Drain() {
    // Rows that still arrive are read and dropped; block is never assigned here. Reading on to the
    // end lets the connection be reused and brings out an error that follows the first row.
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
      }
    }
    const bool failed = static_cast<bool>(err);
    // The current row stays readable: Fail cleared only the flags.
    has_row = true;
    co_return failed ? err : errors::Error();
  }
};

// Marked done, so Next returns false and Close does not reach for a connection that is not there.
Rows::Rows() : impl_(std::make_unique<Impl>()) { impl_->done = true; }
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Ends this object's own stream first, so that a query still running is cancelled before its
    // state is replaced.
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

// Tries three sources in turn: a first block that came with the header, the next row of the
// current block, then the network. False means the end or an error, and Err tells which.
coro::Task<bool> Rows::Next() {
  Impl& m = *impl_;
  if (m.pending) {
    m.pending = false;
    m.has_row = true;
    m.row = 0;
    co_return true;
  }
  // With 3 rows in the block, rows 1 and 2 are reached here; at row 2 the test 3 < 3 fails and the
  // next block is fetched.
  if (m.has_row && m.row + 1 < m.block.rows) {
    ++m.row;
    co_return true;
  }
  // Cleared before the wait, so that after a false there is no row left to scan.
  m.has_row = false;
  if (!co_await m.NextBlock()) co_return false;
  m.has_row = true;
  m.row = 0;
  co_return true;
}

// The first two steps of Next, without waiting. False says only that the rows at hand are used up;
// the current row stays, and Next must be awaited to learn whether more follow.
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

// Converts column by column and stops at the first mismatch, so targets before the failing one
// have already been overwritten.
errors::Error Rows::Scan(std::span<const Target> targets) {
  const Impl& m = *impl_;
  if (!m.has_row) return ClientError("scan without a current row");
  if (targets.size() != m.block.columns.size()) {
    return ClientError(absl::StrCat("scan of ", m.block.columns.size(), " columns into ",
                                    targets.size(), " targets"));
  }
  const std::size_t row = m.row;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const BlockColumn& col = m.block.columns[i];
    // The quick path takes the usual pairs; a false there is no error but passes the cell to the
    // general conversion.
    if (ScanPlain(*col.data, row, targets[i], m.zones[i])) continue;
    const Cell cell = col.data->At(row);
    if (const char* target = Assign(cell, targets[i], m.zones[i])) {
      return ClientError(absl::StrCat("scan column ", i + 1, " (", col.name, " ", col.type->name,
                                      "): cannot scan ", CellKind(cell), " into ", target));
    }
  }
  return {};
}

const errors::Error& Rows::Err() const { return impl_->err; }

// May be called more than once and on a moved-from object, whose impl_ is null. Closing midway
// records no error, and the report is told as a dropped query when the Impl goes.
void Rows::Close() {
  if (!impl_) return;
  Impl& m = *impl_;
  if (!m.done) {
    // Abandoned midway: ask the server to stop, and close the connection.
    if (m.conn) m.conn->CancelNoWait();
    m.done = true;
    m.conn.Discard();
  }
  // Scan refuses from here on, even if rows of the last block were left.
  m.has_row = m.pending = false;
}

const std::vector<std::string>& Rows::ColumnNames() const { return impl_->names; }
const std::vector<std::string>& Rows::ColumnTypes() const { return impl_->types; }

// The query's own error comes first, and rows_ is read only without one, since QueryRow fills one
// or the other.
errors::Error Row::Scan(std::span<const Target> targets) {
  if (err_) return err_;
  if (auto e = rows_->Scan(targets)) return e;
  // The targets are filled by now, yet an error met while draining the reply still makes the scan
  // fail.
  return close_err_;
}

// ---- batch ---------------------------------------------------------------------------

struct Batch::Impl {
  StatementReport report;
  PooledConn conn;
  std::vector<std::string> names, types;
  std::vector<std::shared_ptr<const Type>> column_types;
  // Emptied when the batch is sent or abandoned; until then there is one for each entry of names,
  // types and column_types.
  std::vector<std::unique_ptr<ColumnWriter>> writers;
  std::size_t rows = 0;      // appended since the last block
  std::size_t reserved = 0;  // rows each new block's writers make room for
  uint64_t rows_sent = 0;    // in blocks sent already
  enum class State { kOpen, kSent, kAbandoned } state = State::kOpen;

  // Gives up an insert midway. The server still expects its data, so the connection is discarded;
  // the report is told as failed when the Impl is destroyed.
  void Abandon() {
    if (state == State::kOpen) state = State::kAbandoned;
    writers.clear();
    conn.Discard();
  }

  // Fresh, empty writers for the next block. The types were accepted at preparing.
  void ResetWriters() {
    writers.clear();
    for (const auto& t : column_types) {
      std::string why;
      writers.push_back(MakeColumnWriter(t, &why));
      if (reserved > 0) writers.back()->Reserve(reserved);
    }
    rows = 0;
  }

  // Writes the rows appended since the last block as one Data packet, followed by the
  // empty block that ends the data when `last`.
  coro::Task<errors::Error> WriteBlock(bool last) {
    std::string head, tail;
    // The pieces point into these strings, and a deque does not move its elements when it grows at
    // the end, so the views stay valid while later columns are added.
    std::deque<std::string> scratch;
    std::vector<std::string_view> pieces;
    // A block with no rows must not be written here, because an empty block is what ends the data.
    if (rows > 0) {
      PutDataHeader(head, writers.size(), rows);
      pieces.push_back(head);
      for (std::size_t i = 0; i < writers.size(); ++i) {
        std::string& h = scratch.emplace_back();
        wire::PutString(h, names[i]);
        // Each column goes out under the type name the server gave for it, followed by the
        // writer's encoded values.
        wire::PutString(h, types[i]);
        pieces.push_back(h);
        writers[i]->Encode(pieces, scratch);
      }
    }
    if (last) {
      PutEmptyData(tail);
      pieces.push_back(tail);
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (!p.empty()) buffers.emplace_back(p.data(), p.size());
    }
    if (buffers.empty()) co_return errors::Error();
    // The write is awaited in this frame because its buffers refer to the local strings and to the
    // writers' own data.
    co_return co_await conn->Write(std::move(buffers));
  }

  // The server says nothing during an insert unless a block failed: its exception then
  // waits already, and the server reads nothing more of this statement.
  coro::Task<errors::Error> EarlyReply() {
    ServerPacket packet;
    // Asked anew before each read: with nothing waiting the server has no complaint, and a read
    // would only block.
    while (conn->Stale()) {
      if (errors::Error e = co_await conn->ReadPacket(&packet)) co_return e;
      if (packet.code == ServerCode::kException) co_return ServerError(packet.exception);
      if (packet.code == ServerCode::kEndOfStream || packet.code == ServerCode::kData) {
        co_return ClientError("the server ended the insert before its data");
      }
    }
    co_return errors::Error();
  }
};

// With no connection behind it, an empty batch counts as abandoned; its methods then return errors
// and Abort does nothing.
Batch::Batch() : impl_(std::make_unique<Impl>()) { impl_->state = Impl::State::kAbandoned; }
Batch::Batch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&& o) noexcept {
  if (this != &o) {
    // An open insert on this side is given up before its state is replaced.
    Abort();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Batch::~Batch() { Abort(); }

void Batch::Abort() {
  if (impl_ && impl_->state == Impl::State::kOpen) impl_->Abandon();
}

// Either the whole row is taken or the batch is lost. A failure in a later column leaves the
// earlier ones a value longer, and there is no way here to take those values back.
errors::Error Batch::Append(std::span<const Value> row) {
  Impl& m = *impl_;
  if (m.state != Impl::State::kOpen) {
    return ClientError(m.state == Impl::State::kSent ? "append to a batch that was sent"
                                                     : "append to an abandoned batch");
  }
  if (row.size() != m.writers.size()) {
    // Made before Abandon, which clears the writers and would turn the column count into 0.
    errors::Error e = ClientError(absl::StrCat("append of ", row.size(), " values to a batch of ",
                                               m.writers.size(), " columns"));
    m.Abandon();
    return e;
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (auto e = m.writers[i]->Append(row[i])) {
      m.Abandon();
      // Both numbers start at 1 for the reader, and the row is counted within the current block:
      // rows is 0 again after each SendBlock.
      return ClientError(absl::StrCat("append row ", m.rows + 1, ", column ", i + 1, " (",
                                      m.names[i], " ", m.types[i], "): ", e.Text()));
    }
  }
  ++m.rows;
  return {};
}

void Batch::Reserve(std::size_t rows) {
  // Applies to the block being filled and, through ResetWriters, to those after it.
  impl_->reserved = rows;
  for (auto& w : impl_->writers) w->Reserve(rows);
}

std::size_t Batch::Rows() const { return impl_->rows; }
uint64_t Batch::RowsSent() const { return impl_->rows_sent; }

coro::Task<errors::Error> Batch::SendBlock() {
  Impl& m = *impl_;
  if (m.state != Impl::State::kOpen) {
    co_return ClientError(m.state == Impl::State::kSent ? "batch was sent already"
                                                        : "send of an abandoned batch");
  }
  // Sending nothing is a success and leaves the batch open.
  if (m.rows == 0) co_return errors::Error();
  errors::Error err = co_await m.WriteBlock(/*last=*/false);
  // The server may have refused this block or an earlier one; stopping here saves sending it
  // further data it will not read.
  if (!err) err = co_await m.EarlyReply();
  if (err) {
    m.Abandon();
    co_return err;
  }
  // Added before ResetWriters zeroes rows: blocks of 100 and 50 rows leave rows_sent at 150.
  m.rows_sent += m.rows;
  m.ResetWriters();
  co_return errors::Error();
}

// Ends the batch one way or the other: the connection goes back on an end of stream and is
// discarded on anything else.
coro::Task<errors::Error> Batch::Send() {
  Impl& m = *impl_;
  if (m.state != Impl::State::kOpen) {
    co_return ClientError(m.state == Impl::State::kSent ? "batch was sent already"
                                                        : "send of an abandoned batch");
  }
  // Changed before any wait, so a second Send is refused even if this one fails, and the
  // destructor does not abandon the batch again.
  m.state = Impl::State::kSent;
  // The rows since the last block in one Data packet, then the empty block that ends the data.
  errors::Error err = co_await m.WriteBlock(/*last=*/true);
  // Frees the column data before the wait for the server's answer.
  m.writers.clear();
  ServerPacket packet;
  while (!err) {
    if (auto e = co_await m.conn->ReadPacket(&packet)) {
      err = e;
    } else if (packet.code == ServerCode::kException) {
      err = ServerError(packet.exception);
    } else if (packet.code == ServerCode::kEndOfStream) {
      m.conn.Done();
      m.report.Done(true);
      co_return errors::Error();
    } else if (packet.code == ServerCode::kData && !packet.block.empty()) {
      err = ClientError("unexpected data block after an insert");
    }
  }
  // Reached with err set; the reply did not end, so the connection is not reused.
  m.conn.Discard();
  m.report.Done(false);
  co_return err;
}

const std::vector<std::string>& Batch::ColumnNames() const { return impl_->names; }
const std::vector<std::string>& Batch::ColumnTypes() const { return impl_->types; }

// ---- handle --------------------------------------------------------------------------

namespace {

// "INSERT INTO t [(cols)] [VALUES | FORMAT Native]" as the statement the server answers
// with the columns it expects: "INSERT INTO t [(cols)] VALUES".
Result<std::string> InsertStatement(std::string_view query) {
  std::string q(query);
  auto trim = [&] {
    while (!q.empty() &&
           (absl::ascii_isspace(static_cast<unsigned char>(q.back())) || q.back() == ';')) {
      q.pop_back();
    }
  };
  trim();
  auto ends_with_word = [&](std::string_view w) {
    if (q.size() < w.size()) return false;
    const std::string_view tail = std::string_view(q).substr(q.size() - w.size());
    if (!absl::EqualsIgnoreCase(absl::string_view(tail.data(), tail.size()),
                                absl::string_view(w.data(), w.size()))) {
      return false;
    }
    return q.size() == w.size() ||
           !absl::ascii_isalnum(static_cast<unsigned char>(q[q.size() - w.size() - 1]));
  };
  // Traced for "INSERT INTO t FORMAT Native": Native goes, then the blank, then FORMAT, then the
  // blank, which leaves "INSERT INTO t" for the fixed ending. Native without FORMAT before it is
  // refused.
  if (ends_with_word("Native")) {
    q.resize(q.size() - 6);
    trim();
    if (!ends_with_word("FORMAT"))
      return std::unexpected(ClientError("batch statement must be INSERT INTO table [(columns)]"));
    q.resize(q.size() - 6);
    trim();
  } else if (ends_with_word("VALUES")) {
    q.resize(q.size() - 6);
    trim();
  }
  std::string_view head(q);
  while (!head.empty() && absl::ascii_isspace(static_cast<unsigned char>(head.front())))
    head.remove_prefix(1);
  // The prefix is 12 characters with its last blank, so something must follow it to name a table.
  if (!absl::StartsWithIgnoreCase(absl::string_view(head.data(), head.size()), "INSERT INTO ") ||
      head.size() <= 12) {
    return std::unexpected(ClientError("batch statement must be INSERT INTO table [(columns)]"));
  }
  return std::string(head) + " VALUES";
}

// Reads the reply of a statement that returns no rows up to its end of stream, under the
// deadline already set; the connection goes back to the pool only when the reply ended.
coro::Task<errors::Error> FinishStatement(PooledConn& pc) {
  ServerPacket packet;
  // Blocks and progress are read past. On a return with an error Done has not been called, so the
  // caller's PooledConn does not hand the connection back as reusable.
  for (;;) {
    if (auto e = co_await pc->ReadPacket(&packet)) co_return e;
    switch (packet.code) {
      case ServerCode::kException:
        co_return ServerError(packet.exception);
      case ServerCode::kEndOfStream:
        pc.Done();
        co_return errors::Error();
      case ServerCode::kHello:
      case ServerCode::kPong:
        co_return ClientError("unexpected packet during a statement");
      default:
        break;
    }
  }
}

}  // namespace

Conn::Conn(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}
Conn::~Conn() = default;

// Checks the limits and makes the pool; statements take their connections from it later.
Result<std::shared_ptr<Conn>> Conn::Open(Options options) {
  if (options.max_open_conns < 1)
    return std::unexpected(ClientError("max_open_conns must be at least 1"));
  if (options.max_idle_conns < 0)
    return std::unexpected(ClientError("max_idle_conns must not be negative"));
  // More idle than open connections could never occur, so 10 idle with 4 open becomes 4 instead of
  // an error.
  if (options.max_idle_conns > options.max_open_conns)
    options.max_idle_conns = options.max_open_conns;
  return std::shared_ptr<Conn>(new Conn(std::move(options)));
}

const Options& Conn::options() const { return pool_->options(); }
PoolStats Conn::Stats() const { return pool_->Stats(); }

coro::Task<errors::Error> Conn::Exec(std::string_view query, std::vector<Param> args) {
  // Started before the pool is asked, so the reported time includes waiting for a connection. A
  // coroutine dropped midway is told as a failure.
  StatementReport report(options().observer, StatementKind::kExec, false);
  // The caller's view need not outlive the first suspension.
  errors::Error err = co_await RunExec(std::string(query), std::move(args));
  report.Done(!err);
  co_return err;
}

coro::Task<errors::Error> Conn::RunExec(std::string text, std::vector<Param> args) {
  // Taken before rendering, because the arguments are written in the time zone of the server on
  // this connection.
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return pc.error();
  auto rendered = RenderQuery(text, args, (*pc)->server().timezone);
  if (!rendered) {
    // Nothing has been sent yet, so a bad argument costs no connection.
    pc->Done();
    co_return rendered.error();
  }
  (*pc)->BoundEachWait(options().read_timeout);
  if (auto e = co_await (*pc)->SendQuery(*rendered)) co_return e;
  co_return co_await FinishStatement(*pc);
}

coro::Task<Result<Rows>> Conn::Query(std::string_view query, std::vector<Param> args) {
  StatementReport report(options().observer, StatementKind::kQuery, true);
  Result<Rows> rows = co_await RunQuery(std::string(query), std::move(args));
  // The report ends now if the query failed or had no result, and otherwise moves into the rows
  // with its start time, so it covers reading them as well.
  if (!rows) {
    report.Done(false);
  } else if (rows->impl_->done && !rows->impl_->err) {
    report.Done(true);  // a statement without a result
  } else {
    rows->impl_->report = std::move(report);  // told when the rows end
  }
  co_return rows;
}

coro::Task<Result<Rows>> Conn::RunQuery(std::string text, std::vector<Param> args) {
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return std::unexpected(pc.error());
  auto rendered = RenderQuery(text, args, (*pc)->server().timezone);
  if (!rendered) {
    pc->Done();
    co_return std::unexpected(rendered.error());
  }
  (*pc)->BoundEachWait(options().read_timeout);
  if (auto e = co_await (*pc)->SendQuery(*rendered)) co_return std::unexpected(e);

  auto impl = std::make_unique<Rows::Impl>();
  // The connection now belongs to the Impl, so an error return below drops both together, without
  // a Done.
  impl->conn = std::move(*pc);
  Rows::Impl& m = *impl;
  for (;;) {
    if (auto e = co_await m.conn->ReadPacket(&m.packet)) co_return std::unexpected(e);
    switch (m.packet.code) {
      case ServerCode::kData:
        // A block that names no columns is not the header; the loop waits for one that does.
        if (m.packet.block.columns.empty()) break;
        m.SetColumns(m.packet.block);
        // The first block may bring rows along with the column names. They are kept as pending so
        // that Next delivers them before it reads on.
        if (m.packet.block.rows > 0) {
          m.block = std::move(m.packet.block);
          m.pending = true;
        }
        co_return Rows(std::move(impl));
      case ServerCode::kException:
        co_return std::unexpected(ServerError(m.packet.exception));
      case ServerCode::kEndOfStream:
        // A statement without a result: no columns, no rows.
        m.done = true;
        m.conn.Done();
        co_return Rows(std::move(impl));
      case ServerCode::kHello:
      case ServerCode::kPong:
        co_return std::unexpected(ClientError("unexpected packet during a query"));
      default:
        break;
    }
  }
}

// Never returns an error directly: a failure is stored in the Row and comes out of its Scan.
coro::Task<Row> Conn::QueryRow(std::string_view query, std::vector<Param> args) {
  Row row;
  auto rows = co_await Query(query, std::move(args));
  if (!rows) {
    row.err_ = rows.error();
    co_return row;
  }
  // No row has two causes, a failed stream or an empty result; the second becomes ErrNoRows so
  // that callers can tell them apart.
  if (!co_await rows->Next()) {
    row.err_ = rows->Err() ? rows->Err() : ErrNoRows();
    co_return row;
  }
  // Reads the reply to its end now, so the connection is free before the caller scans. Further
  // rows are dropped without an error.
  row.close_err_ = co_await rows->impl_->Drain();
  row.rows_.emplace(std::move(*rows));
  co_return row;
}

coro::Task<Result<Batch>> Conn::PrepareBatch(std::string_view query) {
  co_return co_await PrepareBatch(query, std::vector<Setting>());
}

coro::Task<Result<Batch>> Conn::PrepareBatch(std::string_view query,
                                             std::vector<Setting> settings) {
  StatementReport report(options().observer, StatementKind::kInsert, false);
  Result<Batch> batch = co_await RunPrepareBatch(query, std::move(settings));
  if (!batch) {
    report.Done(false);
  } else {
    // From here the batch answers for the outcome: success only through Send, failure if it is
    // dropped first.
    batch->impl_->report = std::move(report);  // told when the batch is sent or dropped
  }
  co_return batch;
}

coro::Task<Result<Batch>> Conn::RunPrepareBatch(std::string_view query,
                                                std::vector<Setting> settings) {
  // Makes its own copy of the text before waiting for the pool, and turns away a wrong statement
  // without taking a connection.
  auto statement = InsertStatement(query);
  if (!statement) co_return std::unexpected(statement.error());
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return std::unexpected(pc.error());
  // The bound stays with the batch: every block's send and the final reply.
  (*pc)->BoundEachWait(options().read_timeout);
  if (auto e = co_await (*pc)->SendQuery(*statement, settings)) co_return std::unexpected(e);
  ServerPacket packet;
  // The server answers an INSERT with a block that describes the columns; packets such as progress
  // may come before it and are skipped.
  for (;;) {
    if (auto e = co_await (*pc)->ReadPacket(&packet)) co_return std::unexpected(e);
    if (packet.code == ServerCode::kException)
      co_return std::unexpected(ServerError(packet.exception));
    if (packet.code == ServerCode::kEndOfStream) {
      co_return std::unexpected(ClientError("the server took the insert without asking for data"));
    }
    if (packet.code == ServerCode::kHello || packet.code == ServerCode::kPong) {
      co_return std::unexpected(ClientError("unexpected packet during an insert"));
    }
    if (packet.code == ServerCode::kData) break;
  }
  if (packet.block.columns.empty()) {
    co_return std::unexpected(ClientError("the server named no columns for " + *statement));
  }
  auto impl = std::make_unique<Batch::Impl>();
  for (const BlockColumn& c : packet.block.columns) {
    std::string why;
    auto w = MakeColumnWriter(c.type, &why);
    // A column type without a writer fails here, before any row is appended. The server already
    // waits for data, so the connection is not handed back with Done.
    if (!w) co_return std::unexpected(ClientError(absl::StrCat("column ", c.name, ": ", why)));
    impl->names.push_back(c.name);
    impl->types.push_back(c.type->name);
    impl->column_types.push_back(c.type);
    impl->writers.push_back(std::move(w));
  }
  // Moved only once all columns have writers; until then pc holds the connection for the error
  // returns above.
  impl->conn = std::move(*pc);
  co_return Batch(std::move(impl));
}

coro::Task<Result<ServerInfo>> Conn::Server() {
  // What the pool already knows is enough; only without it is a connection taken, and no statement
  // is sent on it.
  if (auto info = pool_->LastServerInfo()) co_return *info;
  auto pc = co_await pool_->Acquire();
  if (!pc) co_return std::unexpected(pc.error());
  // Copied before Done gives the connection back, after which it is no longer ours to read.
  ServerInfo info = (*pc)->server();
  pc->Done();
  co_return info;
}

coro::Task<errors::Error> Conn::Ping(absl::Duration timeout) {
  StatementReport report(options().observer, StatementKind::kPing, false);
  errors::Error err = co_await RunPing(timeout);
  report.Done(!err);
  co_return err;
}

coro::Task<errors::Error> Conn::RunPing(absl::Duration timeout) {
  // One deadline covers both waits: with a timeout of 2 s and 1.5 s spent on getting a connection,
  // 0.5 s is left for the reply.
  const absl::Time deadline = absl::Now() + timeout;
  auto pc = co_await pool_->Acquire(deadline);
  if (!pc) co_return pc.error();
  const absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) {
    // The connection came too late to be used but nothing was sent on it, so it returns to the
    // pool.
    pc->Done();
    co_return ClientError("ping: no time left for the reply after " +
                          timeutil::FormatDuration(timeout));
  }
  // Set before sending: the reply must be in by the deadline, or the read fails, the
  // connection is marked broken and the pooled connection closes it, freeing its slot.
  (*pc)->SetDeadline(left);
  if (auto e = co_await (*pc)->SendQuery("SELECT 1")) co_return e;
  co_return co_await FinishStatement(*pc);
}

}  // namespace clickhouse
