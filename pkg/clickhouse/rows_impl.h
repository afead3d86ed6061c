// The state behind Rows: the pooled connection a result streams on and the block that holds
// the current row. Shared by the result stream (rows.cpp) and the handle that starts it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/clickhouse/block.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/pool.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/clickhouse/statement_report.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace clickhouse {

struct Rows::Impl {
  StatementReport report;
  PooledConn conn;
  std::vector<std::string> names, types;
  std::vector<timeutil::Zone> zones;  // per column: the zone of its instants
  ServerPacket packet;
  Block block;   // the block holding the current row
  Block totals;  // the totals row of a query WITH TOTALS, once it has arrived
  std::size_t row = 0;
  bool has_row = false;  // block/row name a current row
  bool pending = false;  // block holds rows that Next has not reached yet
  bool done = false;     // the stream has ended (or was abandoned)
  bool has_totals = false;
  errors::Error err;

  // Reads the reply of the query just sent on `conn` up to its header block (which names
  // the columns; its rows, if any, become pending) or its end (a statement without a
  // result: no columns, no rows, and the connection is back in the pool). On an error the
  // connection is left to close with this.
  coro::Task<errors::Error> Start();
  // Takes the header (or first data) block's columns.
  void SetColumns(const Block& b);
  void Fail(errors::Error e);
  void End();
  // The next block with rows into `block`; false at the end of the stream or on an error.
  coro::Task<bool> NextBlock();
  // Reads the rest of the stream without touching the current row.
  coro::Task<errors::Error> Drain();
  // Keeps the totals row when the packet is one.
  void KeepTotals();
};

}  // namespace clickhouse
