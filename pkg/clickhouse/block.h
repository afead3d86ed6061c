// Blocks: the column-major tables inside Data-like packets.
//
//   BlockInfo   (field number, value)* ended by field 0; fields 1 (is_overflows, UInt8)
//               and 2 (bucket_num, Int32)
//   VarUInt     number of columns
//   VarUInt     number of rows
//   per column: String name, String type, then (when rows > 0) the column's data
//
// BlockReader decodes one block at a time and resumes where the bytes ran out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clickhouse/columns.h"
#include "pkg/clickhouse/types.h"
#include "pkg/clickhouse/wire.h"

namespace clickhouse {

struct BlockColumn {
  std::string name;
  std::shared_ptr<const Type> type;  // type->name is the type string
  std::unique_ptr<Column> data;
};

struct Block {
  bool is_overflows = false;
  int32_t bucket_num = -1;
  std::size_t rows = 0;
  std::vector<BlockColumn> columns;

  // The end-of-data marker: no columns and no rows.
  bool empty() const { return columns.empty() && rows == 0; }
};

// Sanity bounds on what a block may declare.
inline constexpr uint64_t kMaxBlockColumns = 1 << 20;
inline constexpr uint64_t kMaxBlockRows = uint64_t{1} << 32;

class BlockReader {
 public:
  // Starts on a new block.
  void Reset();
  // Decodes from r into *out; kOk when the whole block has been read.
  wire::Status Read(wire::Reader& r, Block* out, std::string* error);

 private:
  enum class Phase { kInfo, kColumns, kRows, kColumnHeader, kColumnData };
  std::shared_ptr<const Type> TypeFor(std::string_view name, std::string* error);

  Phase phase_ = Phase::kInfo;
  uint64_t num_columns_ = 0;
  // Parsed types by type string, shared by the blocks of a connection.
  std::map<std::string, std::shared_ptr<const Type>, std::less<>> types_;
};

// Appends the block header (BlockInfo with the defaults, column and row counts) to out.
template <typename Out>
void PutBlockHeader(Out& out, uint64_t columns, uint64_t rows) {
  wire::PutVarUInt(out, 1);
  wire::PutFixed(out, uint8_t{0});
  wire::PutVarUInt(out, 2);
  wire::PutFixed(out, int32_t{-1});
  wire::PutVarUInt(out, 0);
  wire::PutVarUInt(out, columns);
  wire::PutVarUInt(out, rows);
}

}  // namespace clickhouse
