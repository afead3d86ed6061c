/*
 * Copies one row of a decoded block into the caller's typed targets. For each column ScanRow first
 * tries ScanPlain, which reads common types straight from the column's storage; when that
 * declines, the value is fetched as a Cell and Assign converts it by the target's type.
 * Conversions are strict: an integer must keep its signedness and fit by width, and NULL goes only
 * into optional targets. Both paths set instants through SetInstant, with the zone the caller
 * gives for the column. The first column that can't be converted ends the scan with an error
 * naming it.
 */
#include "pkg/clickhouse/scan.h"

#include <absl/strings/str_cat.h>
#include <absl/time/civil_time.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "pkg/clickhouse/columns.h"
#include "pkg/clickhouse/types.h"

namespace clickhouse {

using timeutil::Instant;

namespace {

const char* CellKind(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull:
      return "NULL";
    case Cell::Kind::kUnsigned:
      return "unsigned integer";
    case Cell::Kind::kSigned:
      return "signed integer";
    case Cell::Kind::kFloat:
      return "float";
    case Cell::Kind::kText:
      return "text";
    case Cell::Kind::kDate:
    case Cell::Kind::kDateTime:
    case Cell::Kind::kDateTime64:
      return "date-time";
    case Cell::Kind::kNothing:
      return "Nothing";
  }
  return "value";
}

// Sets an instant, keeping the target's zone when it is the same zone already (the usual
// case row after row), so that only the time changes.
void SetInstant(Instant* out, absl::Time t, const timeutil::Zone& zone) {
  out->time = t;
  // Kind and name are compared along with the time zone because rendering an instant as a
  // parameter depends on both.
  if (out->zone.tz != zone.tz || out->zone.kind != zone.kind || out->zone.name != zone.name) {
    out->zone = zone;
  }
}

// Returns false for a cell that isn't a date or time, and then leaves the target untouched.
bool ToInstant(const Cell& c, const timeutil::Zone& zone, Instant* out) {
  switch (c.kind) {
    case Cell::Kind::kDate:
      // The cell counts days from 1970-01-01, and the result is the start of that day in the
      // column's zone. For 1 in a zone nine hours ahead of UTC this is 1970-01-02 00:00 there, or
      // 1970-01-01 15:00 UTC.
      SetInstant(out, absl::FromCivil(absl::CivilDay(1970, 1, 1) + c.i, zone.tz), zone);
      return true;
    case Cell::Kind::kDateTime:
      SetInstant(out, absl::FromUnixSeconds(c.i), zone);
      return true;
    case Cell::Kind::kDateTime64: {
      // Ticks per second, 10 to the power of the precision: 1000 for precision 3. Precision must
      // be 0 to 9, since beyond that 1000000000 / scale below would be 0.
      int64_t scale = 1;
      for (int k = 0; k < c.precision; ++k) scale *= 10;
      int64_t secs = c.i / scale, rem = c.i % scale;
      // Division truncates toward zero, so a time before 1970 can leave a negative remainder. With
      // scale 1000, -1500 gives secs -1 and rem -500, corrected to -2 and 500, which is again -1.5
      // seconds.
      if (rem < 0) {
        --secs;
        rem += scale;
      }
      SetInstant(out, absl::FromUnixSeconds(secs) + absl::Nanoseconds(rem * (1000000000 / scale)),
                 zone);
      return true;
    }
    default:
      return false;
  }
}

// Assigns one cell to its target. Returns null on success, else the target's name for the
// error text.
const char* Assign(const Cell& c, const Target& target, const timeutil::Zone& zone) {
  const bool null = c.kind == Cell::Kind::kNull;
  // The declared width decides, not the value: a 64-bit cell holding 5 is refused by a uint32
  // target, while narrower unsigned cells are accepted. Signed and unsigned never mix, so the
  // casts below can't lose anything.
  auto unsigned_fits = [&](int bits) { return c.kind == Cell::Kind::kUnsigned && c.bits <= bits; };
  auto signed_fits = [&](int bits) { return c.kind == Cell::Kind::kSigned && c.bits <= bits; };
  return std::visit(
      [&](auto* p) -> const char* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // NULL is refused here too; a column that may hold NULL needs the optional target.
          if (c.kind != Cell::Kind::kText) return "text";
          p->assign(c.text.data(), c.text.size());
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (null) {
            p->reset();
          } else if (c.kind == Cell::Kind::kText) {
            p->emplace(c.text.data(), c.text.size());
          } else {
            return "optional text";
          }
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (!unsigned_fits(64)) return "uint64";
          *p = c.u;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          if (!unsigned_fits(32)) return "uint32";
          *p = static_cast<uint32_t>(c.u);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!signed_fits(64)) return "int64";
          *p = c.i;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          if (!signed_fits(32)) return "int32";
          *p = static_cast<int32_t>(c.i);
        } else if constexpr (std::is_same_v<T, double>) {
          if (c.kind != Cell::Kind::kFloat) return "double";
          *p = c.f;
        } else if constexpr (std::is_same_v<T, Instant>) {
          if (!ToInstant(c, zone, p)) return "instant";
        } else if constexpr (std::is_same_v<T, std::optional<Instant>>) {
          if (null) {
            p->reset();
          } else {
            // An instant already present is reused, so SetInstant can compare its zone and skip
            // copying it. Only an empty optional gets a new one.
            if (!p->has_value()) p->emplace();
            if (!ToInstant(c, zone, &**p)) {
              // Without the reset, a failed conversion could leave a default or an earlier row's
              // instant that looks like a value.
              p->reset();
              return "optional instant";
            }
          }
        } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
          if (null) {
            p->reset();
          } else if (unsigned_fits(64)) {
            *p = c.u;
          } else {
            // Unlike the optional instant, this target keeps its earlier value when the cell
            // doesn't fit.
            return "optional uint64";
          }
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (null) {
            p->reset();
          } else if (signed_fits(64)) {
            *p = c.i;
          } else {
            return "optional int64";
          }
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          if (null) {
            p->reset();
          } else if (c.kind == Cell::Kind::kFloat) {
            *p = c.f;
          } else {
            return "optional double";
          }
        }
        return nullptr;
      },
      target);
}

// The common plain column types into their natural targets, without the general
// conversion. False when the pair is not one of them.
bool ScanPlain(const Column& col, std::size_t row, const Target& target,
               const timeutil::Zone& zone) {
  // Null when the column offers no flat array of values, which is why each fixed-width case tests
  // it before indexing.
  const void* fixed = col.fixed_data();
  switch (col.type().code) {
    case TypeCode::kString: {
      auto* p = std::get_if<std::string*>(&target);
      const char* chars;
      const std::size_t* ends;
      if (!p || !col.Strings(&chars, &ends)) return false;
      // The ends are running totals over one shared character buffer. For "ab" and "cde" they are
      // 2 and 5, so row 1 begins at 2 and has length 3; row 0 has no predecessor and begins at 0.
      const std::size_t begin = row == 0 ? 0 : ends[row - 1];
      (*p)->assign(chars + begin, ends[row] - begin);
      return true;
    }
    case TypeCode::kFloat64:
      if (auto* p = std::get_if<double*>(&target); p && fixed) {
        **p = static_cast<const double*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kUInt32:
      if (!fixed) return false;
      if (auto* p = std::get_if<uint32_t*>(&target)) {
        **p = static_cast<const uint32_t*>(fixed)[row];
        return true;
      }
      // Widening to 64 bits is lossless, but the array must still be read as uint32_t, the width
      // its elements are stored in.
      if (auto* p = std::get_if<uint64_t*>(&target)) {
        **p = static_cast<const uint32_t*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kUInt64:
      if (auto* p = std::get_if<uint64_t*>(&target); p && fixed) {
        **p = static_cast<const uint64_t*>(fixed)[row];
        return true;
      }
      return false;
    case TypeCode::kDateTime:
      if (auto* p = std::get_if<Instant*>(&target); p && fixed) {
        // The seconds are stored unsigned, so times past 2038 stay positive when widened to the
        // signed argument.
        SetInstant(*p, absl::FromUnixSeconds(static_cast<const uint32_t*>(fixed)[row]), zone);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// The caller must ensure that row lies within the block and that columns and zones are at least as
// many as the targets; Rows::Scan compares the target count first. On an error, targets before the
// failing column have already been overwritten.
errors::Error ScanRow(const Block& block, std::size_t row, std::span<const timeutil::Zone> zones,
                      std::span<const Target> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const BlockColumn& col = block.columns[i];
    if (ScanPlain(*col.data, row, targets[i], zones[i])) continue;
    const Cell cell = col.data->At(row);
    if (const char* target = Assign(cell, targets[i], zones[i])) {
      // Columns are numbered from 1 in the message. A signed cell aimed at a uint64 target in the
      // second column reads "scan column 2 (...): cannot scan signed integer into uint64".
      return ClientError(absl::StrCat("scan column ", i + 1, " (", col.name, " ", col.type->name,
                                      "): cannot scan ", CellKind(cell), " into ", target));
    }
  }
  return {};
}

}  // namespace clickhouse
