// Column data as it arrives in server blocks: one reader per type, each resumable. A column
// is made for a known row count; Read() consumes what the bytes at hand hold and returns
// kNeedMore until every value has arrived, so a block can be decoded while its bytes
// trickle in, without reading anything twice.
//
// Values are read back through Cell(), which resolves Nullable and LowCardinality wrappers
// into one plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/types.h"
#include "pkg/clickhouse/wire.h"

namespace clickhouse {

// One value of a column, with wrappers resolved.
struct Cell {
  enum class Kind {
    kNull,
    kUnsigned,    // u, of `bits` width (Bool: 8)
    kSigned,      // i, of `bits` width
    kFloat,       // f
    kText,        // text (String, FixedString with its padding as sent, an enum's label)
    kDate,        // i = days since 1970-01-01
    kDateTime,    // i = seconds since the epoch
    kDateTime64,  // i = ticks of 10^-precision s
    kNothing,
  };
  Kind kind = Kind::kNull;
  int bits = 0;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  int precision = 0;
  std::string_view text;
};

class Column {
 public:
  virtual ~Column() = default;
  const Type& type() const { return *type_; }
  std::size_t rows() const { return rows_; }

  // Reads values from r until all rows() have arrived (kOk) or r runs out (kNeedMore).
  // On kError, *error says what is wrong.
  virtual wire::Status Read(wire::Reader& r, std::string* error) = 0;
  // The value at `row` (< rows(), after Read returned kOk).
  virtual Cell At(std::size_t row) const = 0;

  // Direct access for the common plain types, after Read returned kOk: the contiguous
  // values of a fixed-width column (null for the others), and the bytes and end offsets of
  // a String column (false for the others).
  const void* fixed_data() const { return fixed_data_; }
  virtual bool Strings(const char** chars, const std::size_t** ends) const {
    (void)chars;
    (void)ends;
    return false;
  }

 protected:
  Column(std::shared_ptr<const Type> type, std::size_t rows)
      : type_(std::move(type)), rows_(rows) {}
  std::shared_ptr<const Type> type_;
  std::size_t rows_;
  const void* fixed_data_ = nullptr;
};

// A reader for `rows` values of `type`.
std::unique_ptr<Column> MakeColumn(std::shared_ptr<const Type> type, std::size_t rows);

}  // namespace clickhouse
