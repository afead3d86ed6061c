// The state behind Batch: the pooled connection an INSERT holds and one column writer a
// column for the block being filled. Shared by the batch (batch.cpp) and the handle that
// prepares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/column_writer.h"
#include "pkg/clickhouse/pool.h"
#include "pkg/clickhouse/statement_report.h"
#include "pkg/clickhouse/types.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"

namespace clickhouse {

// "INSERT INTO t [(cols)] [VALUES | FORMAT Native]" as the statement the server answers
// with the columns it expects: "INSERT INTO t [(cols)] VALUES".
Result<std::string> InsertStatement(std::string_view query);

struct Batch::Impl {
  StatementReport report;
  PooledConn conn;
  std::vector<std::string> names, types;
  std::vector<std::shared_ptr<const Type>> column_types;
  std::vector<std::unique_ptr<ColumnWriter>> writers;
  std::size_t rows = 0;      // appended since the last block
  std::size_t reserved = 0;  // rows each new block's writers make room for
  uint64_t rows_sent = 0;    // in blocks sent already
  enum class State { kOpen, kSent, kAbandoned } state = State::kOpen;

  // Reads the server's answer to `statement`, just sent on `conn`: the columns it expects,
  // one writer each. On an error the connection is left to close with this.
  coro::Task<errors::Error> Start(const std::string& statement);
  void Abandon();
  // Fresh, empty writers for the next block. The types were accepted at preparing.
  void ResetWriters();
  // Writes the rows appended since the last block as one Data packet, followed by the
  // empty block that ends the data when `last`.
  coro::Task<errors::Error> WriteBlock(bool last);
  // The server says nothing during an insert unless a block failed: its exception then
  // waits already, and the server reads nothing more of this statement.
  coro::Task<errors::Error> EarlyReply();
};

}  // namespace clickhouse
