// Our ClickHouse client over the native TCP protocol: a handle is a pool of connections to
// one server; statements take "?" parameters rendered into the statement text; rows are
// scanned positionally into typed targets; a batch insert sends all its rows as one block.
//
// Everything is asynchronous (boost::asio::awaitable) and never blocks a thread: waiting
// for a free connection slot, dialling and reading are timers and socket operations on the
// calling coroutine's executor. One handle may be used by many coroutines on any of the
// service's io_contexts at once.
//
// CONTRACT NOTE (to be replaced by the module's own header comment): this file fixes the
// public shape that the store, the simulator and the tests code against. The client module
// may add to it; changing a signature here means changing its callers too.
#pragma once

#include <absl/time/time.h>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/utils/timeutil/instant.h"

namespace clickhouse {

template <typename T>
using Result = std::expected<T, errors::Error>;
template <typename T>
using Task = boost::asio::awaitable<T>;

// Settings of one handle. Only the address and the credentials vary in this service.
struct Options {
  std::string addr;  // "host:port"; an IPv6 literal in brackets
  std::string database = "default";
  std::string user = "default";
  std::string password;  // never logged, never part of an error text
  absl::Duration dial_timeout = absl::Seconds(30);      // dialling; also the slot wait
  absl::Duration slot_timeout = absl::Seconds(30);      // longest wait for a free slot
  absl::Duration read_timeout = absl::Seconds(300);     // from sending to the first reply
  int max_open_conns = 10;
  int max_idle_conns = 5;
  absl::Duration conn_max_lifetime = absl::Hours(1);
};

// What the server said of itself in its handshake.
struct ServerInfo {
  std::string name;
  uint64_t version_major = 0, version_minor = 0, version_patch = 0;
  uint64_t revision = 0;  // the server's own revision
  std::string timezone;   // e.g. "Europe/Berlin"
  std::string display_name;
};

// A statement parameter: text, signed integer or instant (see RenderQuery).
using Param = std::variant<std::string, int64_t, timeutil::Instant>;

// A scan target. A value converts only where nothing is lost: any UInt/Int width into a
// wider or equal integer target of the same signedness, Float32/64 into double, text
// types into std::string, date-time types into Instant, Nullable into std::optional or,
// when not null, into the plain target. Anything else fails the scan of that row.
using Target = std::variant<std::string*, std::optional<std::string>*, uint64_t*, uint32_t*,
                            int64_t*, int32_t*, double*, timeutil::Instant*,
                            std::optional<timeutil::Instant>*, std::optional<uint64_t>*>;

// A value appended to a batch.
using Value = std::variant<std::string, timeutil::Instant, double, uint32_t, uint64_t, int64_t,
                           int32_t, std::optional<std::string>>;

// The error of a single-row query that found no row: "sql: no rows in result set".
const errors::Error& ErrNoRows();

// Renders `query` with its "?" placeholders replaced by the literals of `args`, in order:
// text between single quotes with a backslash before each backslash and single quote;
// integers in decimal; instants as the same instant at whole seconds, clamped to the
// DateTime range: local and fixed-offset zones as toDateTime('<unix seconds>') (exactly
// toDateTime(0) at the epoch), a named zone equal to `server_timezone` as
// toDateTime('YYYY-MM-DD hh:mm:ss'), any other named zone as
// toDateTime('YYYY-MM-DD hh:mm:ss', '<zone>'). A placeholder count that does not match
// the arguments is an error.
Result<std::string> RenderQuery(std::string_view query, std::span<const Param> args,
                                std::string_view server_timezone);

class Pool;     // internal
class PooledConn;  // internal: one connection checked out of the pool

// The rows of a multi-row query. Holds its connection until the last row has been read or
// it is closed; closing (or destroying) it early closes that connection instead of
// returning it.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on an error (see Err).
  Task<bool> Next();
  // Scans the current row, column n into targets[n]; the count must match the columns.
  errors::Error Scan(std::span<const Target> targets);
  errors::Error Scan(std::initializer_list<Target> targets) {
    return Scan(std::span<const Target>(targets.begin(), targets.size()));
  }
  // The error that ended the stream early, if any.
  const errors::Error& Err() const;
  // Releases the connection: back to the pool after a complete stream, else closed.
  errors::Error Close();

  // Column names and type names of the result.
  const std::vector<std::string>& ColumnNames() const;
  const std::vector<std::string>& ColumnTypes() const;

 private:
  friend class Conn;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first row of a single-row query, or the error that the query gave.
class Row {
 public:
  // The query's error; ErrNoRows() when it gave no row; else the scan's error.
  errors::Error Scan(std::span<const Target> targets);
  errors::Error Scan(std::initializer_list<Target> targets) {
    return Scan(std::span<const Target>(targets.begin(), targets.size()));
  }

 private:
  friend class Conn;
  errors::Error err_;
  std::optional<Rows> rows_;
  bool has_row_ = false;
};

// A batch insert: prepared for "INSERT INTO table [(cols)]", filled row by row, sent as
// one block of one INSERT. Holds one pooled connection from preparing until it is sent or
// abandoned; an abandoned batch (destroyed unsent, or after a failed Append) closes it.
class Batch {
 public:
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
  // Sends all appended rows as one block and waits for the server, without a time-out.
  Task<errors::Error> Send();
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
  static Result<std::shared_ptr<Conn>> Open(Options options);

  // Runs a statement that returns no rows (DDL, INSERT ... SELECT).
  Task<errors::Error> Exec(std::string_view query, std::vector<Param> args = {});
  // Runs a query and returns its rows.
  Task<Result<Rows>> Query(std::string_view query, std::vector<Param> args = {});
  // Runs a query for its first row.
  Task<Row> QueryRow(std::string_view query, std::vector<Param> args = {});
  // Prepares a batch insert for `query` ("INSERT INTO table").
  Task<Result<Batch>> PrepareBatch(std::string_view query);
  // The server's handshake facts, dialling a connection when none has been made yet.
  Task<Result<ServerInfo>> Server();

  const Options& options() const;
  ~Conn();

 private:
  explicit Conn(Options options);
  std::shared_ptr<Pool> pool_;
};

}  // namespace clickhouse
