/*
 * Decodes column data from server blocks as the bytes arrive and gives it back row by row.
 * MakeColumn builds a column for a known row count, with wrappers owning a column for the inner
 * type. Read is then repeated with more bytes while it returns kNeedMore, and At may be used once
 * it returns kOk. Progress is kept in the sizes of the containers, plus a phase for
 * LowCardinality, so a repeated Read goes on where the last one stopped. Text in a cell is a view
 * into the column or its type and must not outlive them.
 */
#include "pkg/clickhouse/columns.h"

#include <algorithm>
#include <limits>

namespace clickhouse {

namespace {

using wire::Status;

// Room reserved ahead of the data: bounded, so that a garbage row count cannot make us
// allocate more than the bytes that actually arrive justify.
constexpr std::size_t kReserveLimit = std::size_t{1} << 18;

// Reads fixed-width values into `out` until it holds `rows`.
template <typename T>
Status ReadFixed(wire::Reader& r, std::vector<T>& out, std::size_t rows) {
  // Takes whole values only and leaves a partial one in r for the next call. With 10 rows of 4
  // bytes, 4 of them held and 10 bytes at hand, want is 6, n is 2 and 2 bytes stay behind.
  const std::size_t want = rows - out.size();
  const std::size_t n = std::min(want, r.remaining() / sizeof(T));
  if (n > 0) {
    const std::size_t old = out.size();
    out.resize(old + n);
    // A plain copy, which needs no alignment of the source but relies on the machine being
    // little-endian like the wire.
    std::memcpy(out.data() + old, r.current(), n * sizeof(T));
    r.Skip(n * sizeof(T));
  }
  return out.size() == rows ? Status::kOk : Status::kNeedMore;
}

// Values of type code C stored as T; what a value means is chosen when compiling.
template <typename T, TypeCode C>
class FixedColumn final : public Column {
 public:
  FixedColumn(std::shared_ptr<const Type> type, std::size_t rows) : Column(std::move(type), rows) {
    data_.reserve(std::min(rows, kReserveLimit));
  }

  Status Read(wire::Reader& r, std::string*) override {
    const Status s = ReadFixed(r, data_, rows_);
    // Published only when complete: until then the vector may still grow and move its values.
    if (s == Status::kOk) fixed_data_ = data_.data();
    return s;
  }

  Cell At(std::size_t row) const override {
    Cell c;
    const T v = data_[row];
    switch (C) {
      case TypeCode::kFloat32:
      case TypeCode::kFloat64:
        c.kind = Cell::Kind::kFloat;
        c.f = static_cast<double>(v);
        break;
      case TypeCode::kDate:
        c.kind = Cell::Kind::kDate;
        c.i = static_cast<int64_t>(v);
        break;
      case TypeCode::kDateTime:
        c.kind = Cell::Kind::kDateTime;
        c.i = static_cast<int64_t>(v);
        break;
      case TypeCode::kDateTime64:
        c.kind = Cell::Kind::kDateTime64;
        c.i = static_cast<int64_t>(v);
        c.precision = type_->precision;
        break;
      case TypeCode::kEnum8:
      case TypeCode::kEnum16:
        c.kind = Cell::Kind::kText;
        c.i = static_cast<int64_t>(v);
        // A number without a label leaves the text empty; c.i carries the number in either case.
        for (const auto& [label, value] : type_->enum_values) {
          if (value == c.i) {
            c.text = label;
            break;
          }
        }
        break;
      case TypeCode::kNothing:
        // A Nothing column still has one byte per row to be read, but its value means nothing.
        c.kind = Cell::Kind::kNothing;
        break;
      default:
        // Needed at compile time, since the assignments below suit integers only. Bool comes out
        // here as an unsigned integer.
        if constexpr (std::is_integral_v<T>) {
          c.bits = static_cast<int>(sizeof(T) * 8);
          if constexpr (std::is_signed_v<T>) {
            c.kind = Cell::Kind::kSigned;
            c.i = v;
          } else {
            c.kind = Cell::Kind::kUnsigned;
            c.u = v;
          }
        }
        break;
    }
    return c;
  }

 private:
  std::vector<T> data_;
};

class StringColumn final : public Column {
 public:
  StringColumn(std::shared_ptr<const Type> type, std::size_t rows) : Column(std::move(type), rows) {
    ends_.reserve(std::min(rows, kReserveLimit));
  }

  Status Read(wire::Reader& r, std::string* error) override {
    // The number of ends is the number of strings fully received, which is where a resumed call
    // picks up.
    while (ends_.size() < rows_) {
      std::string_view s;
      if (!r.StringView(&s)) {
        // StringView fails both when bytes are missing and when the data is invalid; only the
        // second is final.
        if (r.bad()) {
          *error = r.problem();
          return Status::kError;
        }
        return Status::kNeedMore;
      }
      chars_.append(s.data(), s.size());
      // Offsets are stored rather than views because chars_ moves as it grows. "ab", "" and "c"
      // give the ends 2, 2 and 3.
      ends_.push_back(chars_.size());
    }
    return Status::kOk;
  }

  bool Strings(const char** chars, const std::size_t** ends) const override {
    *chars = chars_.data();
    *ends = ends_.data();
    return true;
  }

  Cell At(std::size_t row) const override {
    Cell c;
    c.kind = Cell::Kind::kText;
    // A string starts where the one before it ended: with ends 2, 2 and 3, row 2 covers bytes 2 to
    // 3.
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    c.text = std::string_view(chars_.data() + begin, ends_[row] - begin);
    return c;
  }

 private:
  std::string chars_;
  std::vector<std::size_t> ends_;
};

class FixedStringColumn final : public Column {
 public:
  FixedStringColumn(std::shared_ptr<const Type> type, std::size_t rows)
      : Column(std::move(type), rows), n_(type_->size) {
    chars_.reserve(std::min(rows * n_, kReserveLimit * 16));
  }

  Status Read(wire::Reader& r, std::string*) override {
    // The rows held follow from the byte count, so n_ must not be zero and only whole rows may be
    // appended.
    const std::size_t have = chars_.size() / n_;
    const std::size_t n = std::min(rows_ - have, r.remaining() / n_);
    if (n > 0) {
      chars_.append(r.current(), n * n_);
      r.Skip(n * n_);
    }
    return chars_.size() / n_ == rows_ ? Status::kOk : Status::kNeedMore;
  }

  Cell At(std::size_t row) const override {
    Cell c;
    c.kind = Cell::Kind::kText;
    // The zero padding is part of the text handed out.
    c.text = std::string_view(chars_.data() + row * n_, n_);
    return c;
  }

 private:
  std::size_t n_;
  std::string chars_;
};

class NullableColumn final : public Column {
 public:
  // The nested column is made from type_, because the parameter has already been moved into the
  // base.
  NullableColumn(std::shared_ptr<const Type> type, std::size_t rows)
      : Column(std::move(type), rows), nested_(MakeColumn(type_->nested, rows)) {
    nulls_.reserve(std::min(rows, kReserveLimit));
  }

  Status Read(wire::Reader& r, std::string* error) override {
    // Once the null map is complete, later calls skip it and go straight to the values. ReadFixed
    // never reports an error, so anything but kOk means more bytes are needed.
    if (nulls_.size() < rows_ && ReadFixed(r, nulls_, rows_) != Status::kOk) {
      return Status::kNeedMore;
    }
    return nested_->Read(r, error);
  }

  Cell At(std::size_t row) const override {
    // Any nonzero flag is NULL; the nested column has a placeholder at this row, which is not
    // looked at.
    if (nulls_[row] != 0) return Cell{};
    return nested_->At(row);
  }

 private:
  std::vector<uint8_t> nulls_;
  std::unique_ptr<Column> nested_;
};

// LowCardinality(T): per block a serialization version, an index type (key width and
// flags), a dictionary of T values (plain T for Nullable(T): key 0 stands for NULL), then
// one key per row.
class LowCardinalityColumn final : public Column {
 public:
  LowCardinalityColumn(std::shared_ptr<const Type> type, std::size_t rows)
      : Column(std::move(type), rows), nullable_(type_->nested->code == TypeCode::kNullable) {}

  Status Read(wire::Reader& r, std::string* error) override {
    // Without rows the column has no bytes at all, not even a version, so reading one would take
    // bytes that belong to what follows.
    if (rows_ == 0) return Status::kOk;
    // Each phase either returns or moves on to the next. phase_ outlives the call, so parts
    // already read are not expected again.
    for (;;) {
      switch (phase_) {
        case Phase::kVersion: {
          uint64_t version = 0;
          if (!r.Fixed(&version)) return Status::kNeedMore;
          if (version != 1)
            return Fail(error, "unknown serialization version " + std::to_string(version));
          phase_ = Phase::kIndexType;
          break;
        }
        case Phase::kIndexType: {
          uint64_t index_type = 0;
          if (!r.Fixed(&index_type)) return Status::kNeedMore;
          constexpr uint64_t kNeedGlobalDictionary = 0x100, kHasAdditionalKeys = 0x200,
                             kNeedUpdateDictionary = 0x400;
          // The low byte is the key width code, 0 to 3, and the three bits above it are the flags;
          // anything higher is unknown. For example, 0x601 passes and means two-byte keys with
          // both accepted flags set.
          if ((index_type & ~uint64_t{0x7ff}) != 0 || (index_type & 0xff) > 3) {
            return Fail(error, "unknown index type " + std::to_string(index_type));
          }
          if ((index_type & kNeedGlobalDictionary) != 0) {
            return Fail(error, "a global dictionary is not supported");
          }
          if ((index_type & kHasAdditionalKeys) == 0) {
            return Fail(error, "keys without an additional dictionary are not supported");
          }
          (void)kNeedUpdateDictionary;
          key_width_ = std::size_t{1} << (index_type & 0xff);
          phase_ = Phase::kDictSize;
          break;
        }
        case Phase::kDictSize: {
          uint64_t size = 0;
          if (!r.Fixed(&size)) return Status::kNeedMore;
          // Keys are kept in 32 bits, so a larger dictionary could not be addressed.
          if (size > std::numeric_limits<uint32_t>::max()) {
            return Fail(error, "dictionary of " + std::to_string(size) + " values");
          }
          const auto& inner = nullable_ ? type_->nested->nested : type_->nested;
          dict_ = MakeColumn(inner, static_cast<std::size_t>(size));
          phase_ = Phase::kDict;
          break;
        }
        case Phase::kDict: {
          // The dictionary may arrive in pieces as well; its own column remembers how far it got.
          const Status s = dict_->Read(r, error);
          if (s != Status::kOk) return s;
          phase_ = Phase::kKeyCount;
          break;
        }
        case Phase::kKeyCount: {
          uint64_t count = 0;
          if (!r.Fixed(&count)) return Status::kNeedMore;
          // At indexes keys_ by row, so there must be exactly one key for each.
          if (count != rows_) {
            return Fail(error,
                        std::to_string(count) + " keys for " + std::to_string(rows_) + " rows");
          }
          keys_.reserve(std::min(rows_, kReserveLimit));
          phase_ = Phase::kKeys;
          break;
        }
        case Phase::kKeys: {
          while (keys_.size() < rows_) {
            if (r.remaining() < key_width_) return Status::kNeedMore;
            // Cleared first, since a narrow key fills only the low-order bytes.
            uint64_t key = 0;
            std::memcpy(&key, r.current(), key_width_);
            r.Skip(key_width_);
            // Checked here so that At can use a key without testing it. Key 0 of a nullable column
            // stands for NULL and is accepted even if the dictionary is empty.
            if (key >= dict_->rows() && !(nullable_ && key == 0)) {
              return Fail(error, "key " + std::to_string(key) + " outside a dictionary of " +
                                     std::to_string(dict_->rows()));
            }
            // Nothing is lost: an accepted key is below the dictionary size, which was limited to
            // 32 bits.
            keys_.push_back(static_cast<uint32_t>(key));
          }
          return Status::kOk;
        }
      }
    }
  }

  Cell At(std::size_t row) const override {
    const uint32_t key = keys_[row];
    if (nullable_ && key == 0) return Cell{};
    return dict_->At(key);
  }

 private:
  enum class Phase { kVersion, kIndexType, kDictSize, kDict, kKeyCount, kKeys };

  Status Fail(std::string* error, std::string why) {
    *error = "LowCardinality column: " + why;
    return Status::kError;
  }

  bool nullable_;
  Phase phase_ = Phase::kVersion;
  std::size_t key_width_ = 1;
  std::unique_ptr<Column> dict_;
  std::vector<uint32_t> keys_;
};

}  // namespace

// Nullable and LowCardinality columns call this again for their inner type, the latter only once
// its dictionary size has been read.
std::unique_ptr<Column> MakeColumn(std::shared_ptr<const Type> type, std::size_t rows) {
  switch (type->code) {
#define COST_FIXED(T, C) \
  case TypeCode::C:      \
    return std::make_unique<FixedColumn<T, TypeCode::C>>(std::move(type), rows);
    COST_CLICKHOUSE_FIXED_WIDTH_TYPES(COST_FIXED)
    COST_FIXED(uint8_t, kNothing)
#undef COST_FIXED
    case TypeCode::kString:
      return std::make_unique<StringColumn>(std::move(type), rows);
    case TypeCode::kFixedString:
      return std::make_unique<FixedStringColumn>(std::move(type), rows);
    case TypeCode::kNullable:
      return std::make_unique<NullableColumn>(std::move(type), rows);
    case TypeCode::kLowCardinality:
      return std::make_unique<LowCardinalityColumn>(std::move(type), rows);
  }
  // A type code without a case above gives null.
  return nullptr;
}

}  // namespace clickhouse
