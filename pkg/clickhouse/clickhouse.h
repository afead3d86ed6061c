// Our ClickHouse client over the native TCP protocol (plain TCP or TLS, no compression).
//
// A handle (Conn) is a pool of connections to one server. Statements take "?" parameters
// that are rendered into the statement text (RenderQuery); rows are scanned positionally
// into typed targets; a batch insert sends all its rows as one block of one INSERT.
//
// Everything is asynchronous (boost::asio::awaitable) and never blocks a thread: waiting
// for a free connection slot, dialling and reading are timers and socket operations on the
// calling coroutine's executor. One handle may be used by many coroutines on any of the
// service's io_contexts at once; a connection taken from the pool moves to the executor of
// the coroutine that takes it.
//
// Pool rules: at most max_open_conns connections exist (dialling included), at most
// max_idle_conns wait idle; a statement that finds no free slot waits up to slot_timeout.
// A connection older than conn_max_lifetime is closed instead of reused. An idle
// connection that the server closed meanwhile is noticed before a statement is sent on it
// and replaced; once a statement has been sent, its failure is returned and nothing is
// retried. A connection whose statement failed (server exception, time-out, broken
// stream) or whose result was abandoned midway is closed, never reused; the one exception is
// a statement cancelled through its context whose end the server confirmed (below).
//
// Deadlines and cancellation: Exec, Query and QueryRow may be given the context of the work
// they serve (coro::Context). A statement whose context has ended is not sent; its wait for a
// slot and its dial end by the context's deadline; and when the context is cancelled, or its
// deadline passes, while the statement runs, the server is asked to stop it (ClickHouse's
// Cancel packet) and the rest of its reply is read and dropped: the call (or the Next of its
// rows) fails with "clickhouse: statement cancelled: <why>", where why is the context's
// error. The connection then goes back to the pool if the server ended the reply within
// cancel_timeout, and is closed otherwise. The other calls, and these without a context,
// run to their end within their own bounds.
//
// Lifetimes: a statement reads its text and arguments when its task starts running, so
// the text must outlive that (a co_await in the same expression guarantees it). A handle's
// pooled connections stay registered with the io_context they last ran on: every
// io_context a handle is used on must outlive the handle (the service's never end).
//
// GCC 12 miscompiles a braced list that is passed straight into a co_await expression
// ("array used as initializer"): build the argument vector first, then co_await
// Query(q, std::move(args)). Scan({...}) and Append({...}) are not affected.
//
// Errors: a server exception reads "code: 60, message: Table default.x doesn't exist." (the
// server's code and message; ServerErrorCode gives the code back); errors the client
// raises itself start with "clickhouse: ". The password never appears in an error.
//
// This header is the client's one entry point: it brings the types it names (Options,
// ServerInfo, Setting, Param, Target, Value and the errors, in client_types.h) and
// RenderQuery (render.h) with it.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/client_types.h"
#include "pkg/clickhouse/observer.h"
#include "pkg/clickhouse/render.h"
#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"

namespace clickhouse {

class Pool;        // internal
class PooledConn;  // internal: one connection checked out of the pool

// The rows of a multi-row query. Holds its connection until the last row has been read or
// it is closed; closing (or destroying) it early closes that connection instead of
// returning it.
class Rows {
 public:
  // An empty, finished result (no columns, no rows).
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on an error (see Err).
  coro::Task<bool> Next();
  // Advances to the next row when it has arrived already, without suspending; false when
  // the next row needs a read (call Next then). Rows come in blocks, so a loop that calls
  // this before Next suspends once a block instead of once a row.
  bool NextBuffered();
  // Scans the current row, column n into targets[n]; the count must match the columns.
  errors::Error Scan(std::span<const Target> targets);
  errors::Error Scan(std::initializer_list<Target> targets) {
    return Scan(std::span<const Target>(targets.begin(), targets.size()));
  }
  // The totals row of a query WITH TOTALS (its aggregates over every group, before any
  // LIMIT), scanned like a row, once Next has returned false at the end of a clean stream;
  // ErrNoRows() when the query has none.
  errors::Error ScanTotals(std::span<const Target> targets) const;
  errors::Error ScanTotals(std::initializer_list<Target> targets) const {
    return ScanTotals(std::span<const Target>(targets.begin(), targets.size()));
  }
  // The error that ended the stream early, if any.
  const errors::Error& Err() const;
  // Releases the connection: back to the pool after a complete stream, else closed. Nothing
  // can fail here: what ended the stream early is Err().
  void Close();

  // Column names and type names of the result.
  const std::vector<std::string>& ColumnNames() const;
  const std::vector<std::string>& ColumnTypes() const;

 private:
  friend class Conn;
  friend class Row;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first row of a single-row query, or the error that the query gave. QueryRow reads
// the rest of the result before it returns, so the connection is back in the pool.
class Row {
 public:
  // The query's error; ErrNoRows() when it gave no row; else the scan's error; else the
  // error that ended the result after the first row.
  errors::Error Scan(std::span<const Target> targets);
  errors::Error Scan(std::initializer_list<Target> targets) {
    return Scan(std::span<const Target>(targets.begin(), targets.size()));
  }

 private:
  friend class Conn;
  errors::Error err_;         // the query's error, or ErrNoRows()
  errors::Error close_err_;   // what ended the stream after the first row
  std::optional<Rows> rows_;  // holds the first row
};

// A batch insert: prepared for "INSERT INTO table [(cols)]", filled row by row, sent as
// one block of one INSERT, or as several (SendBlock) when the rows should not all be held
// at once. Holds one pooled connection from preparing until it is sent or abandoned; an
// abandoned batch (destroyed unsent, or after a failed Append or SendBlock) closes it.
//
// On the wire the statement is sent as "INSERT INTO table [(cols)] VALUES" (a trailing
// "VALUES" or "FORMAT Native" in `query` is replaced): the server answers with the
// columns it expects (all insertable columns in table order when none are named; 18.16
// would answer "FORMAT Native" with no columns at all), and the rows go as one Native
// block with exactly those names and types.
class Batch {
 public:
  // A batch that holds no connection; Append and Send fail.
  Batch();
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;
  ~Batch();

  // Appends one row; values in the table's column order. A value that does not fit its
  // column's type fails at once, and the batch is then abandoned.
  errors::Error Append(std::span<const Value> row);
  errors::Error Append(std::initializer_list<Value> row) {
    return Append(std::span<const Value>(row.begin(), row.size()));
  }
  // Reserves room for `rows` rows in every column.
  void Reserve(std::size_t rows);
  std::size_t Rows() const;
  // Sends the rows appended since the last block as one block of the INSERT, which stays
  // open for more. The server stores blocks as they come (it may gather several before it
  // writes), so what was sent can be stored even when the batch fails later. Fails with the
  // server's exception when it has rejected an earlier block already; a failure abandons
  // the batch. Nothing is sent when no row waits.
  [[nodiscard]] coro::Task<errors::Error> SendBlock();
  // Rows sent by SendBlock so far; Rows() counts those appended since.
  uint64_t RowsSent() const;
  // Sends the rows appended since the last block, ends the INSERT and waits for the
  // server, each wait within read_timeout. On success every row of the batch is stored.
  [[nodiscard]] coro::Task<errors::Error> Send();
  // Abandons the batch: nothing is written and the connection is closed.
  void Abort();

  const std::vector<std::string>& ColumnNames() const;
  const std::vector<std::string>& ColumnTypes() const;

 private:
  friend class Conn;
  struct Impl;
  explicit Batch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A handle: a pool of connections to one server.
class Conn {
 public:
  // Records the settings; no network exchange. Fails only on settings it cannot use.
  [[nodiscard]] static Result<std::shared_ptr<Conn>> Open(Options options);

  // Runs a statement that returns no rows (DDL, INSERT ... SELECT).
  [[nodiscard]] coro::Task<errors::Error> Exec(std::string_view query,
                                               std::vector<Param> args = {});
  [[nodiscard]] coro::Task<errors::Error> Exec(coro::Context ctx, std::string_view query,
                                               std::vector<Param> args = {});
  // The same, with server settings for this one statement.
  [[nodiscard]] coro::Task<errors::Error> Exec(coro::Context ctx, std::string_view query,
                                               std::vector<Param> args,
                                               std::vector<Setting> settings);
  // Runs a query and returns its rows.
  [[nodiscard]] coro::Task<Result<Rows>> Query(std::string_view query,
                                               std::vector<Param> args = {});
  [[nodiscard]] coro::Task<Result<Rows>> Query(coro::Context ctx, std::string_view query,
                                               std::vector<Param> args = {});
  // Runs a query for its first row.
  coro::Task<Row> QueryRow(std::string_view query, std::vector<Param> args = {});
  coro::Task<Row> QueryRow(coro::Context ctx, std::string_view query, std::vector<Param> args = {});
  // Prepares a batch insert for `query` ("INSERT INTO table").
  [[nodiscard]] coro::Task<Result<Batch>> PrepareBatch(std::string_view query);
  // The same, with server settings for this one statement.
  [[nodiscard]] coro::Task<Result<Batch>> PrepareBatch(std::string_view query,
                                                       std::vector<Setting> settings);
  // The server's handshake facts, dialling a connection when none has been made yet.
  [[nodiscard]] coro::Task<Result<ServerInfo>> Server();
  // Runs "SELECT 1" within `timeout` in all: the wait for a slot, the dial and the reply
  // each get only what is left of it, and a connection whose reply is late is closed, so
  // no slot is held past the time-out. The probe of a health check.
  [[nodiscard]] coro::Task<errors::Error> Ping(absl::Duration timeout);
  // Runs `query` as Ping runs "SELECT 1", within `timeout` in all, and gives the number of
  // rows of its result (which are read and dropped): a probe that asks more than whether the
  // server answers, such as whether a table is there.
  [[nodiscard]] coro::Task<Result<uint64_t>> Probe(std::string_view query, absl::Duration timeout);

  const Options& options() const;
  PoolStats Stats() const;
  ~Conn();

 private:
  explicit Conn(Options options);
  // The statements themselves; the public calls report each one to the observer.
  coro::Task<errors::Error> RunExec(coro::Context ctx, std::string text, std::vector<Param> args,
                                    std::vector<Setting> settings);
  coro::Task<Result<Rows>> RunQuery(coro::Context ctx, std::string text, std::vector<Param> args);
  // A connection for a statement tied to `ctx`, watching it; fails once `ctx` has ended.
  coro::Task<Result<PooledConn>> Take(coro::Context ctx);
  coro::Task<Result<Batch>> RunPrepareBatch(std::string_view query, std::vector<Setting> settings);
  coro::Task<Result<uint64_t>> RunProbe(std::string text, absl::Duration timeout);
  std::shared_ptr<Pool> pool_;
};

}  // namespace clickhouse
