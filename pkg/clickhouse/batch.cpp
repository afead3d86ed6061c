// Batch inserts: rows appended column by column and sent as blocks of one INSERT.
#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>
#include <boost/asio/buffer.hpp>

#include <deque>
#include <utility>

#include "pkg/clickhouse/batch_impl.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/clickhouse/wire.h"

namespace clickhouse {

namespace asio = boost::asio;

// Builds one INSERT from rows that arrive one at a time, holding a single pooled connection until
// the batch ends. InsertStatement rewrites the caller's text into the form the server answers with
// its columns, and Start makes a writer for each of them. Append fills the writers, SendBlock
// writes them out and starts fresh ones, and Send writes the rest with the end marker and reads
// the reply. An Impl's state moves from kOpen to kSent or kAbandoned and never back; Append,
// SendBlock and Send refuse a batch that is not open.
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
  // The ending is cut off so that one fixed ending can be put back: "INSERT INTO t (a) FORMAT
  // Native;" loses the semicolon, both words and the blanks between, and comes out as "INSERT INTO
  // t (a) VALUES".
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
  if (!absl::StartsWithIgnoreCase(absl::string_view(head.data(), head.size()), "INSERT INTO ") ||
      head.size() <= 12) {
    return std::unexpected(ClientError("batch statement must be INSERT INTO table [(columns)]"));
  }
  return std::string(head) + " VALUES";
}

coro::Task<errors::Error> Batch::Impl::Start(const std::string& statement) {
  ServerPacket packet;
  // Packets such as progress are passed over until the block that describes the columns arrives.
  for (;;) {
    if (auto e = co_await conn->ReadPacket(&packet)) co_return e;
    if (packet.code == ServerCode::kException) co_return ServerError(packet.exception);
    if (packet.code == ServerCode::kEndOfStream) {
      co_return ClientError("the server took the insert without asking for data");
    }
    if (packet.code == ServerCode::kHello || packet.code == ServerCode::kPong) {
      co_return ClientError("unexpected packet during an insert");
    }
    if (packet.code == ServerCode::kData) break;
  }
  if (packet.block.columns.empty()) {
    co_return ClientError("the server named no columns for " + statement);
  }
  // The four vectors grow in step, so one index names the same column in each; Append and
  // WriteBlock rely on that.
  for (const BlockColumn& c : packet.block.columns) {
    std::string why;
    auto w = MakeColumnWriter(c.type, &why);
    if (!w) co_return ClientError(absl::StrCat("column ", c.name, ": ", why));
    names.push_back(c.name);
    types.push_back(c.type->name);
    column_types.push_back(c.type);
    writers.push_back(std::move(w));
  }
  co_return errors::Error();
}

// The server is still waiting for this INSERT's data, so the connection cannot carry another
// statement and is discarded.
void Batch::Impl::Abandon() {
  if (state == State::kOpen) state = State::kAbandoned;
  writers.clear();
  conn.Discard();
}

void Batch::Impl::ResetWriters() {
  writers.clear();
  for (const auto& t : column_types) {
    std::string why;
    writers.push_back(MakeColumnWriter(t, &why));
    if (reserved > 0) writers.back()->Reserve(reserved);
  }
  rows = 0;
}

coro::Task<errors::Error> Batch::Impl::WriteBlock(bool last) {
  std::string head, tail;
  // A deque keeps its earlier strings in place as it grows. The pieces are views into them, which
  // a growing vector would leave dangling.
  std::deque<std::string> scratch;
  std::vector<std::string_view> pieces;
  if (rows > 0) {
    PutDataHeader(head, writers.size(), rows);
    pieces.push_back(head);
    for (std::size_t i = 0; i < writers.size(); ++i) {
      std::string& h = scratch.emplace_back();
      wire::PutString(h, names[i]);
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
  // Awaited here because the buffers point into head, tail, scratch and the writers, which must
  // live until the write is over.
  co_return co_await conn->Write(std::move(buffers));
}

coro::Task<errors::Error> Batch::Impl::EarlyReply() {
  ServerPacket packet;
  // Reading only while something waits keeps a quiet, healthy server from blocking the batch.
  while (conn->Stale()) {
    if (errors::Error e = co_await conn->ReadPacket(&packet)) co_return e;
    if (packet.code == ServerCode::kException) co_return ServerError(packet.exception);
    if (packet.code == ServerCode::kEndOfStream || packet.code == ServerCode::kData) {
      co_return ClientError("the server ended the insert before its data");
    }
  }
  co_return errors::Error();
}

// Starts abandoned, so each use returns an error and the destructor leaves the unset connection
// alone.
Batch::Batch() : impl_(std::make_unique<Impl>()) { impl_->state = Impl::State::kAbandoned; }
Batch::Batch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&& o) noexcept {
  if (this != &o) {
    Abort();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Batch::~Batch() { Abort(); }

void Batch::Abort() {
  if (impl_ && impl_->state == Impl::State::kOpen) impl_->Abandon();
}

// A refused row ends the whole batch: if column 3 fails, columns 1 and 2 already hold one value
// more, and the columns no longer agree in length.
errors::Error Batch::Append(std::span<const Value> row) {
  Impl& m = *impl_;
  if (m.state != Impl::State::kOpen) {
    return ClientError(m.state == Impl::State::kSent ? "append to a batch that was sent"
                                                     : "append to an abandoned batch");
  }
  if (row.size() != m.writers.size()) {
    // The text is built first because Abandon empties the writers it counts.
    errors::Error e = ClientError(absl::StrCat("append of ", row.size(), " values to a batch of ",
                                               m.writers.size(), " columns"));
    m.Abandon();
    return e;
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (auto e = m.writers[i]->Append(row[i])) {
      m.Abandon();
      // The row number counts from the last block, so the first row after a SendBlock is row 1
      // again.
      return ClientError(absl::StrCat("append row ", m.rows + 1, ", column ", i + 1, " (",
                                      m.names[i], " ", m.types[i], "): ", e.Text()));
    }
  }
  ++m.rows;
  return {};
}

void Batch::Reserve(std::size_t rows) {
  // Remembered as well as applied, so that ResetWriters can give the next block's writers the same
  // room.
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
  if (m.rows == 0) co_return errors::Error();
  errors::Error err = co_await m.WriteBlock(/*last=*/false);
  // Asks after each block, so a refused block is noticed here and not only in Send.
  if (!err) err = co_await m.EarlyReply();
  if (err) {
    m.Abandon();
    co_return err;
  }
  // Must come before ResetWriters, which sets rows back to zero.
  m.rows_sent += m.rows;
  m.ResetWriters();
  co_return errors::Error();
}

coro::Task<errors::Error> Batch::Send() {
  Impl& m = *impl_;
  if (m.state != Impl::State::kOpen) {
    co_return ClientError(m.state == Impl::State::kSent ? "batch was sent already"
                                                        : "send of an abandoned batch");
  }
  // Set before the first wait, so a failed Send cannot be repeated and Abort leaves the connection
  // to this method.
  m.state = Impl::State::kSent;
  // The rows since the last block in one Data packet, then the empty block that ends the data.
  errors::Error err = co_await m.WriteBlock(/*last=*/true);
  // The rows have been written or the write has failed; either way their memory is not needed
  // while waiting for the reply.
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
  // Each failure above ends the loop and lands here, where the reply has not been read to its end
  // of stream.
  m.conn.Discard();
  m.report.Done(false);
  co_return err;
}

const std::vector<std::string>& Batch::ColumnNames() const { return impl_->names; }
const std::vector<std::string>& Batch::ColumnTypes() const { return impl_->types; }

}  // namespace clickhouse
