// Column data for a batch insert: one writer per type. Each value is checked against the
// column's type as it is appended and encoded into the wire form at once, so a batch holds
// its rows about as compactly as they travel.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/client_types.h"
#include "pkg/clickhouse/types.h"
#include "pkg/errors/errors.h"

namespace clickhouse {

class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  const Type& type() const { return *type_; }
  std::size_t rows() const { return rows_; }

  // Appends one value; on a mismatch returns why ("double does not fit String") and
  // appends nothing.
  virtual errors::Error Append(const Value& v) = 0;
  // Appends the type's default value (the placeholder under a NULL).
  virtual void AppendDefault() = 0;
  virtual void Reserve(std::size_t rows) = 0;
  // Adds the column's data, in wire form, to `out`. Views point into the writer or into
  // strings it adds to `scratch`; both must outlive the write.
  virtual void Encode(std::vector<std::string_view>& out, std::deque<std::string>& scratch) = 0;

  explicit ColumnWriter(std::shared_ptr<const Type> type) : type_(std::move(type)) {}

 protected:
  std::shared_ptr<const Type> type_;
  std::size_t rows_ = 0;
};

// A writer for `type`; null with *error set when the type cannot be written.
std::unique_ptr<ColumnWriter> MakeColumnWriter(std::shared_ptr<const Type> type,
                                               std::string* error);

// What kind of value a Value holds, for error texts ("text", "instant", "double", ...).
const char* ValueKind(const Value& v);

}  // namespace clickhouse
