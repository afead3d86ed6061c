/*
 * Decodes one block as a state machine whose progress lives in phase_, num_columns_ and the
 * caller's Block, so a call that runs out of bytes is repeated with the same Block once more have
 * arrived. Each turn of the loop finishes one phase; the header and data phases then alternate,
 * once per column, until out->columns reaches the declared count. Reset must come before each
 * further block, because a finished read leaves the phase at kColumnHeader. Parsed types outlive
 * Reset.
 */
#include "pkg/clickhouse/block.h"

namespace clickhouse {

using wire::Status;

void BlockReader::Reset() {
  phase_ = Phase::kInfo;
  num_columns_ = 0;
}

std::shared_ptr<const Type> BlockReader::TypeFor(std::string_view name, std::string* error) {
  if (auto it = types_.find(name); it != types_.end()) return it->second;
  auto type = ParseType(name, error);
  // A failed parse is not remembered. Beyond 256 distinct names a type still works but is parsed
  // at each use, which bounds the map.
  if (type && types_.size() < 256) types_.emplace(std::string(name), type);
  return type;
}

Status BlockReader::Read(wire::Reader& r, Block* out, std::string* error) {
  auto need_more_or_error = [&]() {
    if (r.bad()) {
      *error = r.problem();
      return Status::kError;
    }
    return Status::kNeedMore;
  };
  for (;;) {
    switch (phase_) {
      case Phase::kInfo: {
        // One (field, value) pair at a time, each read whole or not at all.
        const std::size_t start = r.pos();
        uint64_t field = 0;
        if (!r.VarUInt(&field)) return need_more_or_error();
        if (field == 0) {
          phase_ = Phase::kColumns;
          break;
        }
        bool ok = false;
        if (field == 1) {
          ok = r.Bool(&out->is_overflows);
        } else if (field == 2) {
          ok = r.Fixed(&out->bucket_num);
        } else {
          *error = "unknown block info field " + std::to_string(field);
          return Status::kError;
        }
        if (!ok) {
          // phase_ does not record that the field number was read, so the next call must start
          // from it again.
          r.Seek(start);
          return Status::kNeedMore;
        }
        break;
      }
      case Phase::kColumns: {
        if (!r.VarUInt(&num_columns_)) return need_more_or_error();
        if (num_columns_ > kMaxBlockColumns) {
          *error = "block of " + std::to_string(num_columns_) + " columns";
          return Status::kError;
        }
        phase_ = Phase::kRows;
        break;
      }
      case Phase::kRows: {
        uint64_t rows = 0;
        if (!r.VarUInt(&rows)) return need_more_or_error();
        if (rows > kMaxBlockRows) {
          *error = "block of " + std::to_string(rows) + " rows";
          return Status::kError;
        }
        out->rows = static_cast<std::size_t>(rows);
        out->columns.clear();
        // Capped so that a declared count of up to 2^20 columns claims little memory before any
        // column arrives.
        out->columns.reserve(std::min<uint64_t>(num_columns_, 1024));
        phase_ = Phase::kColumnHeader;
        break;
      }
      case Phase::kColumnHeader: {
        if (out->columns.size() == num_columns_) return Status::kOk;
        const std::size_t start = r.pos();
        std::string_view name, type_name;
        if (!r.StringView(&name) || !r.StringView(&type_name)) {
          r.Seek(start);
          return need_more_or_error();
        }
        auto type = TypeFor(type_name, error);
        if (!type) return Status::kError;
        BlockColumn c;
        c.name = std::string(name);
        c.data = MakeColumn(type, out->rows);
        c.type = std::move(type);
        out->columns.push_back(std::move(c));
        phase_ = Phase::kColumnData;
        break;
      }
      case Phase::kColumnData: {
        if (out->rows > 0) {
          // The column was pushed before its data, so a resumed call finds the half-read one at
          // the back.
          const Status s = out->columns.back().data->Read(r, error);
          if (s != Status::kOk) return s;
        }
        phase_ = Phase::kColumnHeader;
        break;
      }
    }
  }
}

}  // namespace clickhouse
