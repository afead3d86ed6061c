/*
 * Turns the values of a batch insert into ClickHouse's native column bytes. MakeColumnWriter picks
 * a writer from the type code: plain types get a PlainWriter, while Nullable and LowCardinality
 * wrap a PlainWriter for the inner type and add a null map or row keys. Append converts and
 * encodes in one go, so a refused value leaves the column as it was, and Encode mostly hands out
 * views of bytes that are already finished. Bytes and row count must move together, because
 * wrappers use the nested row count as a position.
 */
#include "pkg/clickhouse/column_writer.h"

#include <absl/strings/str_cat.h>
#include <absl/time/civil_time.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "pkg/clickhouse/wire.h"

namespace clickhouse {

namespace {

using timeutil::Instant;

errors::Error Mismatch(const Value& v, const Type& t) {
  return errors::New(absl::StrCat(ValueKind(v), " does not fit ", t.name));
}

errors::Error OutOfRange(const Value& v, const Type& t) {
  return errors::New(absl::StrCat(ValueKind(v), " value is out of range for ", t.name));
}

// The value of any integer alternative.
bool IntegerOf(const Value& v, __int128* out) {
  // 128 bits hold the full range of both uint64 and int64, so callers can compare against a
  // column's limits without wrapping or sign trouble.
  if (auto* p = std::get_if<uint32_t>(&v)) {
    *out = *p;
  } else if (auto* p = std::get_if<uint64_t>(&v)) {
    *out = *p;
  } else if (auto* p = std::get_if<int64_t>(&v)) {
    *out = *p;
  } else if (auto* p = std::get_if<int32_t>(&v)) {
    *out = *p;
  } else {
    return false;
  }
  return true;
}

// The text of a text alternative; false for the others (and for NULL).
bool TextOf(const Value& v, std::string_view* out) {
  // The result borrows from v and is good only while v lives.
  if (auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (auto* sv = std::get_if<std::string_view>(&v)) {
    *out = *sv;
  } else if (auto* o = std::get_if<std::optional<std::string>>(&v); o && o->has_value()) {
    *out = **o;
  } else {
    return false;
  }
  return true;
}

// Writers whose data is one contiguous run of encoded values.
class PlainWriter : public ColumnWriter {
 public:
  using ColumnWriter::ColumnWriter;
  std::size_t bytes() const { return data_.size(); }
  std::string_view BytesFrom(std::size_t offset) const { return data_.view().substr(offset); }
  // Drops the values appended after `bytes` / `rows` were current.
  void Truncate(std::size_t bytes, std::size_t rows) {
    // LowCardinalityWriter uses this to take back a value it encoded only to learn its bytes. Both
    // arguments must come from the same moment, or the count no longer matches the data.
    data_.Truncate(bytes);
    rows_ = rows;
  }
  void Encode(std::vector<std::string_view>& out, std::deque<std::string>&) override {
    out.push_back(data_.view());
  }

 protected:
  wire::ByteBuffer data_;
};

// Values of type code C stored as T; the conversion is chosen when compiling.
template <typename T, TypeCode C>
class FixedWriter final : public PlainWriter {
 public:
  using PlainWriter::PlainWriter;

  errors::Error Append(const Value& v) override {
    // Converted into a local first: on an error neither data_ nor rows_ has been touched.
    T out{};
    if (auto e = Convert(v, &out)) return e;
    wire::PutFixed(data_, out);
    ++rows_;
    return {};
  }
  void AppendDefault() override {
    wire::PutFixed(data_, T{});
    ++rows_;
  }
  void Reserve(std::size_t rows) override { data_.Reserve(rows * sizeof(T)); }

 private:
  // C is a template constant, so one case applies per instantiation, yet all of them must compile
  // for T; hence the casts. Ranges are checked before each integer cast, so none of them drops
  // bits.
  errors::Error Convert(const Value& v, T* out) {
    const Type& t = *type_;
    switch (C) {
      case TypeCode::kFloat32:
      case TypeCode::kFloat64: {
        auto* d = std::get_if<double>(&v);
        if (!d) return Mismatch(v, t);
        // Only finite values are refused, such as 1e39; infinities and NaN exist in Float32 too
        // and pass through.
        if (C == TypeCode::kFloat32 && std::isfinite(*d) && std::fabs(*d) > FLT_MAX) {
          return OutOfRange(v, t);
        }
        *out = static_cast<T>(*d);
        return {};
      }
      case TypeCode::kDate: {
        auto* i = std::get_if<Instant>(&v);
        if (!i) return Mismatch(v, t);
        // The day is the one on the calendar of the value's own zone, not in UTC: 23:30 on 1
        // January at UTC-5 is stored as 1 January, although it is already the 2nd in UTC.
        const absl::CivilDay day(i->zone.tz.At(i->time).cs);
        const int64_t days = day - absl::CivilDay(1970, 1, 1);
        // Date is an unsigned 16-bit day count, so it spans 1970-01-01 (0) to 2149-06-06 (65535).
        if (days < 0 || days > 65535) return OutOfRange(v, t);
        *out = static_cast<T>(days);
        return {};
      }
      case TypeCode::kDateTime: {
        auto* i = std::get_if<Instant>(&v);
        if (!i) return Mismatch(v, t);
        // Unlike Date, this is a point in time, so the value's zone plays no part. Unsigned 32-bit
        // seconds end in February 2106.
        const int64_t s = i->UnixSeconds();
        if (s < 0 || s > int64_t{std::numeric_limits<uint32_t>::max()}) return OutOfRange(v, t);
        *out = static_cast<T>(s);
        return {};
      }
      case TypeCode::kDateTime64: {
        auto* i = std::get_if<Instant>(&v);
        if (!i) return Mismatch(v, t);
        // Infinite times have no tick count, and the conversions below would saturate to integer
        // limits instead of failing.
        if (i->time == absl::InfiniteFuture() || i->time == absl::InfinitePast()) {
          return OutOfRange(v, t);
        }
        // Seconds round toward the past, so nanos is never negative, even before 1970. Half a
        // second before the epoch gives secs -1 and nanos 500000000; at precision 3 that makes
        // -1000 + 500 = -500 ticks.
        const int64_t secs = absl::ToUnixSeconds(i->time);
        const int64_t nanos = absl::ToInt64Nanoseconds(i->time - absl::FromUnixSeconds(secs));
        __int128 scale = 1;
        for (int k = 0; k < t.precision; ++k) scale *= 10;
        // The product is formed in 128 bits so that it cannot overflow before the range check. The
        // divisor is whole for precisions 0 to 9, and finer digits are cut off: 1.2345 s at
        // precision 3 gives 1000 + 234500000 / 1000000 = 1234.
        const __int128 ticks = __int128{secs} * scale + nanos / (1000000000 / scale);
        if (ticks < std::numeric_limits<int64_t>::min() ||
            ticks > std::numeric_limits<int64_t>::max()) {
          return OutOfRange(v, t);
        }
        *out = static_cast<T>(ticks);
        return {};
      }
      case TypeCode::kEnum8:
      case TypeCode::kEnum16: {
        // Text is matched against the labels. NULL is not text here, so it falls through to the
        // integer path and ends as a mismatch.
        if (std::string_view s; TextOf(v, &s)) {
          for (const auto& [label, value] : t.enum_values) {
            if (label == s) {
              *out = static_cast<T>(value);
              return {};
            }
          }
          return errors::New(absl::StrCat("'", absl::string_view(s.data(), s.size()),
                                          "' is not a value of ", t.name));
        }
        __int128 x = 0;
        if (!IntegerOf(v, &x)) return Mismatch(v, t);
        // An integer must be one of the declared values, not merely fit the width: with 'a' = 1
        // and 'b' = 2, the number 2 is taken and 3 is refused.
        for (const auto& e : t.enum_values) {
          if (e.second == x) {
            *out = static_cast<T>(x);
            return {};
          }
        }
        return OutOfRange(v, t);
      }
      default: {
        // Integers and Bool end up here. A T that is not integral has no such limits to check, and
        // refuses every value.
        if constexpr (std::is_integral_v<T>) {
          __int128 x = 0;
          if (!IntegerOf(v, &x)) return Mismatch(v, t);
          // Bool is stored in a wider T but may only be 0 or 1. For the others the limits of T
          // apply, so -1 is refused by an unsigned column instead of wrapping to a huge number.
          const __int128 lo = C == TypeCode::kBool ? 0 : std::numeric_limits<T>::min();
          const __int128 hi = C == TypeCode::kBool ? 1 : std::numeric_limits<T>::max();
          if (x < lo || x > hi) return OutOfRange(v, t);
          *out = static_cast<T>(x);
          return {};
        }
        return Mismatch(v, t);
      }
    }
  }
};

// Each value is its length as a variable-length integer followed by its bytes, with no terminator.
class StringWriter final : public PlainWriter {
 public:
  using PlainWriter::PlainWriter;
  errors::Error Append(const Value& v) override {
    std::string_view s;
    if (!TextOf(v, &s)) return Mismatch(v, *type_);
    wire::PutString(data_, s);
    ++rows_;
    return {};
  }
  void AppendDefault() override {
    // An empty string is just the length 0.
    wire::PutVarUInt(data_, 0);
    ++rows_;
  }
  // Text lengths are not known yet, so this is an allowance per row and not a limit.
  void Reserve(std::size_t rows) override { data_.Reserve(rows * 24); }
};

class FixedStringWriter final : public PlainWriter {
 public:
  using PlainWriter::PlainWriter;
  errors::Error Append(const Value& v) override {
    std::string_view s;
    if (!TextOf(v, &s)) return Mismatch(v, *type_);
    const std::size_t n = type_->size;
    // No length travels with a FixedString, so each row must take exactly n bytes. Longer text is
    // refused rather than cut; shorter text is padded with zero bytes, so "ab" in FixedString(4)
    // becomes a, b, 0, 0.
    if (s.size() > n) {
      return errors::New(absl::StrCat("text of ", s.size(), " bytes does not fit ", type_->name));
    }
    char* p = data_.Extend(n);
    std::memcpy(p, s.data(), s.size());
    std::memset(p + s.size(), 0, n - s.size());
    data_.Commit(n);
    ++rows_;
    return {};
  }
  void AppendDefault() override {
    const std::size_t n = type_->size;
    std::memset(data_.Extend(n), 0, n);
    data_.Commit(n);
    ++rows_;
  }
  void Reserve(std::size_t rows) override { data_.Reserve(rows * type_->size); }
};

// Handles only types without a wrapper. Nullable and LowCardinality reach the default case, which
// also keeps them from being nested in ways MakeColumnWriter does not unwrap.
std::unique_ptr<PlainWriter> MakePlain(std::shared_ptr<const Type> type, std::string* error) {
  switch (type->code) {
#define COST_FIXED(T, C) \
  case TypeCode::C:      \
    return std::make_unique<FixedWriter<T, TypeCode::C>>(std::move(type));
    COST_CLICKHOUSE_FIXED_WIDTH_TYPES(COST_FIXED)
#undef COST_FIXED
    case TypeCode::kString:
      return std::make_unique<StringWriter>(std::move(type));
    case TypeCode::kFixedString:
      return std::make_unique<FixedStringWriter>(std::move(type));
    default:
      *error = "cannot insert into a column of type " + type->name;
      return nullptr;
  }
}

// Keeps one byte per row in nulls_ (1 for NULL) and a value for every row in nested_, with a
// placeholder under each NULL, so both have the same number of rows.
class NullableWriter final : public ColumnWriter {
 public:
  NullableWriter(std::shared_ptr<const Type> type, std::unique_ptr<PlainWriter> nested)
      : ColumnWriter(std::move(type)), nested_(std::move(nested)) {}

  errors::Error Append(const Value& v) override {
    // An empty optional text means NULL for any column type, numbers and dates included.
    if (auto* o = std::get_if<std::optional<std::string>>(&v); o && !o->has_value()) {
      AppendDefault();
      return {};
    }
    // The nested writer goes first because it may refuse the value; a flag written before that
    // would leave the null map one row longer than the values.
    if (auto e = nested_->Append(v)) return e;
    wire::PutFixed(nulls_, uint8_t{0});
    ++rows_;
    return {};
  }
  void AppendDefault() override {
    wire::PutFixed(nulls_, uint8_t{1});
    nested_->AppendDefault();
    ++rows_;
  }
  void Reserve(std::size_t rows) override {
    nulls_.Reserve(rows);
    nested_->Reserve(rows);
  }
  void Encode(std::vector<std::string_view>& out, std::deque<std::string>& scratch) override {
    // The whole null map precedes the values on the wire; the two are not interleaved.
    out.push_back(nulls_.view());
    nested_->Encode(out, scratch);
  }

 private:
  wire::ByteBuffer nulls_;
  std::unique_ptr<PlainWriter> nested_;
};

// Lets index_ be searched with a string_view, so looking up a repeated value builds no string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// LowCardinality(T): distinct values go into a dictionary (encoded as plain T), rows keep
// keys. For LowCardinality(Nullable(T)) key 0 is NULL, with a placeholder at slot 0.
class LowCardinalityWriter final : public ColumnWriter {
 public:
  LowCardinalityWriter(std::shared_ptr<const Type> type, std::unique_ptr<PlainWriter> dict)
      : ColumnWriter(std::move(type)),
        nullable_(type_->nested->code == TypeCode::kNullable),
        dict_(std::move(dict)) {
    // Slot 0 is taken for NULL but not entered in index_. A real empty string or zero therefore
    // gets a slot of its own and is not read back as NULL.
    if (nullable_) dict_->AppendDefault();
  }

  errors::Error Append(const Value& v) override {
    if (auto* o = std::get_if<std::optional<std::string>>(&v); o && !o->has_value()) {
      if (!nullable_) return Mismatch(v, *type_);
      AppendDefault();
      return {};
    }
    // The value is encoded onto the end of the dictionary, and its bytes are then looked up. Known
    // bytes are taken back and the old key is used: "a", "b", "a" without NULLs give keys 0, 1, 0.
    // Comparing encoded bytes also makes a uint32 5 and an int64 5 the same entry.
    const std::size_t bytes = dict_->bytes(), rows = dict_->rows();
    if (auto e = dict_->Append(v)) return e;
    const std::string_view encoded = dict_->BytesFrom(bytes);
    auto it = index_.find(encoded);
    uint32_t key;
    if (it != index_.end()) {
      key = it->second;
      dict_->Truncate(bytes, rows);
    } else {
      key = static_cast<uint32_t>(rows);
      // The index owns a copy, since encoded points into a buffer that goes on changing.
      index_.emplace(std::string(encoded), key);
    }
    keys_.push_back(key);
    ++rows_;
    return {};
  }
  void AppendDefault() override {
    // The default of a nullable column is NULL, which already has its slot.
    if (nullable_) {
      keys_.push_back(0);
      ++rows_;
      return;
    }
    // The default value as a dictionary entry of its own.
    const std::size_t bytes = dict_->bytes(), rows = dict_->rows();
    dict_->AppendDefault();
    const std::string_view encoded = dict_->BytesFrom(bytes);
    auto it = index_.find(encoded);
    if (it != index_.end()) {
      dict_->Truncate(bytes, rows);
      keys_.push_back(it->second);
    } else {
      index_.emplace(std::string(encoded), static_cast<uint32_t>(rows));
      keys_.push_back(static_cast<uint32_t>(rows));
    }
    ++rows_;
  }
  // Only the keys are sized, as the number of distinct values is unknown.
  void Reserve(std::size_t rows) override { keys_.reserve(rows); }

  void Encode(std::vector<std::string_view>& out, std::deque<std::string>& scratch) override {
    const std::size_t dict_size = dict_->rows();
    // Picks the narrowest key that reaches the last entry: 256 entries end at key 255 and need one
    // byte, 257 need two, and more than 65536 need four.
    const int width_code = dict_size <= 0x100 ? 0 : dict_size <= 0x10000 ? 1 : 2;
    const std::size_t width = std::size_t{1} << width_code;
    // A deque does not move its elements when one is added at the end, so the view of head stays
    // valid when keys is added below.
    std::string& head = scratch.emplace_back();
    wire::PutFixed(head, uint64_t{1});  // shared dictionaries with additional keys
    wire::PutFixed(head, uint64_t(0x200 | 0x400 | width_code));  // additional keys, update
    wire::PutFixed(head, uint64_t{dict_size});
    out.push_back(head);
    dict_->Encode(out, scratch);
    std::string& keys = scratch.emplace_back();
    keys.reserve(8 + keys_.size() * width);
    wire::PutFixed(keys, uint64_t{keys_.size()});
    // Copies the first width bytes of each key, which are its low-order bytes on a little-endian
    // machine.
    for (uint32_t k : keys_) keys.append(reinterpret_cast<const char*>(&k), width);
    out.push_back(keys);
  }

 private:
  bool nullable_;
  std::unique_ptr<PlainWriter> dict_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index_;
  std::vector<uint32_t> keys_;
};

}  // namespace

const char* ValueKind(const Value& v) {
  // Indexed by the variant's position, so the names must follow the order of Value's alternatives.
  static constexpr const char* kNames[] = {"text",  "instant", "double",        "uint32", "uint64",
                                           "int64", "int32",   "optional text", "text"};
  if (auto* o = std::get_if<std::optional<std::string>>(&v); o && !o->has_value()) return "NULL";
  return kNames[v.index()];
}

std::unique_ptr<ColumnWriter> MakeColumnWriter(std::shared_ptr<const Type> type,
                                               std::string* error) {
  if (type->code == TypeCode::kNullable) {
    auto nested = MakePlain(type->nested, error);
    if (!nested) return nullptr;
    return std::make_unique<NullableWriter>(std::move(type), std::move(nested));
  }
  if (type->code == TypeCode::kLowCardinality) {
    // The dictionary holds plain T even for Nullable(T), so no null map is written. The reference
    // points into *type, hence it is used before type is moved.
    const auto& inner =
        type->nested->code == TypeCode::kNullable ? type->nested->nested : type->nested;
    auto dict = MakePlain(inner, error);
    if (!dict) return nullptr;
    return std::make_unique<LowCardinalityWriter>(std::move(type), std::move(dict));
  }
  return MakePlain(std::move(type), error);
}

}  // namespace clickhouse
