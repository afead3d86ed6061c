// Column types as the server names them in a block ("LowCardinality(Nullable(String))",
// "DateTime('Europe/Berlin')", "DateTime64(3, 'UTC')", "Enum8('increment' = 1)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clickhouse {

enum class TypeCode {
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
  kBool,  // one byte, 0 or 1 (current servers)
  kString,
  kFixedString,     // Type::size bytes per value
  kDate,            // UInt16 days since 1970-01-01
  kDateTime,        // UInt32 seconds since the epoch; Type::timezone may name a zone
  kDateTime64,      // Int64 ticks of 10^-precision seconds; Type::timezone may name a zone
  kEnum8,           // Int8 values, labels in Type::enum_values
  kEnum16,          // Int16 values
  kNothing,         // one placeholder byte per value (the type of a bare NULL)
  kNullable,        // Type::nested
  kLowCardinality,  // Type::nested
};

// The fixed-width types with the C++ type of one stored value, as X(cpp_type, TypeCode):
// the one list that the column readers and the batch writers both build from.
#define COST_CLICKHOUSE_FIXED_WIDTH_TYPES(X) \
  X(uint8_t, kUInt8)                         \
  X(uint8_t, kBool)                          \
  X(uint16_t, kUInt16)                       \
  X(uint16_t, kDate)                         \
  X(uint32_t, kUInt32)                       \
  X(uint32_t, kDateTime)                     \
  X(uint64_t, kUInt64)                       \
  X(int8_t, kInt8)                           \
  X(int8_t, kEnum8)                          \
  X(int16_t, kInt16)                         \
  X(int16_t, kEnum16)                        \
  X(int32_t, kInt32)                         \
  X(int64_t, kInt64)                         \
  X(int64_t, kDateTime64)                    \
  X(float, kFloat32)                         \
  X(double, kFloat64)

struct Type {
  TypeCode code = TypeCode::kNothing;
  std::string name;      // the type string as the server sent it
  std::size_t size = 0;  // FixedString(N): N
  int precision = 0;     // DateTime64(P): P, 0..9
  std::string timezone;  // DateTime('zone') / DateTime64(P, 'zone'); "" when absent
  std::vector<std::pair<std::string, int16_t>> enum_values;
  std::shared_ptr<const Type> nested;  // Nullable(T), LowCardinality(T): T

  // Bytes per value of a fixed-width type, 0 for the others.
  std::size_t FixedWidth() const;
  // The type under any LowCardinality and Nullable wrappers.
  const Type& Innermost() const;
  // Whether a value may be NULL (Nullable, or LowCardinality over Nullable).
  bool IsNullable() const;
};

// Parses a type string. Returns null and sets *error for a malformed or unsupported type.
std::shared_ptr<const Type> ParseType(std::string_view name, std::string* error);

}  // namespace clickhouse
