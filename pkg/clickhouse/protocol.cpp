/*
 * Turns the server's byte stream into packets and appends the client's packets to a string, with
 * every optional field gated by the negotiated revision. Decode is a resumable state machine: it
 * reads a packet code, then the body, and keeps its place in the decoder when bytes run out, so
 * the caller repeats the call with more input. Small bodies are read whole or rolled back, while
 * blocks continue from where they stopped. A decoded Hello fixes the revision that later packets
 * are read by; the Put functions keep no state and take that revision as an argument where they
 * need it.
 */
#include "pkg/clickhouse/protocol.h"

#include <algorithm>

namespace clickhouse {

using wire::Status;

namespace {

// Bounds a loop whose length is otherwise set by the stream alone.
constexpr int kMaxNestedExceptions = 32;

// Runs `read` as one unit: on a shortage, rolls r back to where the unit began.
template <typename F>
Status Unit(wire::Reader& r, F&& read) {
  // An attempt that runs short may already have filled some output fields. That is harmless as
  // long as the retry, which starts again from here, overwrites or clears each of them.
  const std::size_t start = r.pos();
  if (read()) return Status::kOk;
  if (r.bad()) return Status::kError;
  r.Seek(start);
  return Status::kNeedMore;
}

// Must name the same codes that reach the default branch of Decode's switch; a block code left out
// here would be read into the previous packet's block.
bool IsBlockPacket(ServerCode c) {
  return c == ServerCode::kData || c == ServerCode::kTotals || c == ServerCode::kExtremes ||
         c == ServerCode::kLog || c == ServerCode::kProfileEvents;
}

}  // namespace

Status PacketDecoder::Fail(std::string why) {
  error_ = std::move(why);
  return Status::kError;
}

Status PacketDecoder::Decode(wire::Reader& r, ServerPacket* out) {
  // A failure is final: after the first one, each call returns kError without touching r, and
  // error() keeps the first reason.
  if (!error_.empty()) return Status::kError;
  if (!in_packet_) {
    uint64_t code = 0;
    if (!r.VarUInt(&code)) return r.bad() ? Fail(r.problem()) : Status::kNeedMore;
    // Compared as the full 64-bit value before the cast, so a huge code cannot wrap into a known
    // one. 0 to 14 pass, except 9, 12 and 13.
    const bool known = code <= uint64_t(ServerCode::kProfileEvents) &&
                       code != uint64_t(ServerCode::kTablesStatusResponse) &&
                       code != uint64_t(ServerCode::kPartUUIDs) &&
                       code != uint64_t(ServerCode::kReadTaskRequest);
    if (!known) return Fail("unexpected packet code " + std::to_string(code));
    out->code = static_cast<ServerCode>(code);
    const bool handshaking = !negotiated_;
    // Hello must come first and only once, while an Exception may come at either time. Before the
    // handshake a Pong gives true != false and fails; after it a second Hello gives false != true
    // and fails too.
    if (handshaking != (out->code == ServerCode::kHello) && out->code != ServerCode::kException) {
      return Fail(handshaking
                      ? "expected the server's Hello, got packet code " + std::to_string(code)
                      : "unexpected Hello packet");
    }
    // The code is consumed now. If the body runs short, the next call skips this part and goes by
    // out->code, so the caller must pass the same packet until kOk.
    in_packet_ = true;
    have_table_name_ = false;
    if (IsBlockPacket(out->code)) {
      // Cleared here and not in the switch, because a block may be filled over several calls.
      out->block = Block{};
      block_reader_.Reset();
    }
  }

  Status s = Status::kOk;
  switch (out->code) {
    case ServerCode::kHello: {
      ServerHello& h = out->hello;
      s = Unit(r, [&] {
        if (!r.String(&h.name) || !r.VarUInt(&h.version_major) || !r.VarUInt(&h.version_minor) ||
            !r.VarUInt(&h.revision)) {
          return false;
        }
        // Worked out locally, since revision_ is not set until the whole Hello is in. With a
        // server at 54400, the timezone and display name are read but the patch number is not, as
        // it starts at 54401.
        const uint64_t n = std::min(kClientRevision, h.revision);
        h.timezone.clear();
        h.display_name.clear();
        h.version_patch = 0;
        if (n >= revision::kServerTimezone && !r.String(&h.timezone)) return false;
        if (n >= revision::kServerDisplayName && !r.String(&h.display_name)) return false;
        if (n >= revision::kVersionPatch && !r.VarUInt(&h.version_patch)) return false;
        return true;
      });
      if (s == Status::kOk) {
        revision_ = std::min(kClientRevision, h.revision);
        negotiated_ = true;
      }
      break;
    }
    case ServerCode::kException: {
      ServerException& e = out->exception;
      s = Unit(r, [&] {
        // Needed on each attempt: the messages below are appended, so a retry after a rollback
        // would otherwise repeat them.
        e.nested.clear();
        bool has_nested = false;
        if (!r.Fixed(&e.code) || !r.String(&e.name) || !r.String(&e.message) ||
            !r.String(&e.stack_trace) || !r.Bool(&has_nested)) {
          return false;
        }
        // Depth 0 to 31 reads up to 32 nested exceptions; a 33rd fails. It goes through r.Fail
        // because a plain false would look to Unit like a shortage and wait for more bytes.
        for (int depth = 0; has_nested; ++depth) {
          if (depth == kMaxNestedExceptions) {
            r.Fail("exception nested more than " + std::to_string(kMaxNestedExceptions) + " deep");
            return false;
          }
          int32_t code = 0;
          std::string_view name, message, trace;
          if (!r.Fixed(&code) || !r.StringView(&name) || !r.StringView(&message) ||
              !r.StringView(&trace) || !r.Bool(&has_nested)) {
            return false;
          }
          if (!e.nested.empty()) e.nested += "; ";
          e.nested.append(message.data(), message.size());
        }
        return true;
      });
      break;
    }
    case ServerCode::kProgress: {
      Progress& p = out->progress;
      s = Unit(r, [&] {
        // Fields that the negotiated revision lacks then read as 0, not as values from an earlier
        // packet.
        p = Progress{};
        if (!r.VarUInt(&p.rows) || !r.VarUInt(&p.bytes)) return false;
        if (revision_ >= revision::kTotalRowsInProgress && !r.VarUInt(&p.total_rows)) return false;
        if (revision_ >= revision::kClientWriteInfo &&
            (!r.VarUInt(&p.written_rows) || !r.VarUInt(&p.written_bytes))) {
          return false;
        }
        return true;
      });
      break;
    }
    case ServerCode::kProfileInfo: {
      ProfileInfo& p = out->profile_info;
      s = Unit(r, [&] {
        return r.VarUInt(&p.rows) && r.VarUInt(&p.blocks) && r.VarUInt(&p.bytes) &&
               r.Bool(&p.applied_limit) && r.VarUInt(&p.rows_before_limit) &&
               r.Bool(&p.calculated_rows_before_limit);
      });
      break;
    }
    case ServerCode::kTableColumns: {
      s = Unit(r, [&] {
        std::string_view table;
        return r.StringView(&table) && r.String(&out->table_columns);
      });
      break;
    }
    // These have no body, so s stays kOk and the packet is complete with its code.
    case ServerCode::kPong:
    case ServerCode::kEndOfStream:
      break;
    default: {
      // Data, Totals, Extremes, Log, ProfileEvents: a temporary-table name, then a block.
      if (!have_table_name_) {
        // A unit of its own, remembered in have_table_name_: when the block runs short later, the
        // next call must not take block bytes for a name.
        s = Unit(r, [&] {
          std::string_view table;
          return r.StringView(&table);
        });
        if (s != Status::kOk) break;
        have_table_name_ = true;
      }
      std::string why;
      // Not wrapped in Unit, as rolling r back would feed block_reader_ bytes it has already used;
      // it carries its own position between calls.
      s = block_reader_.Read(r, &out->block, &why);
      if (s == Status::kError) return Fail(std::move(why));
      break;
    }
  }
  if (s == Status::kError) return Fail(r.bad() ? r.problem() : "malformed packet");
  // On kNeedMore the flag stays set, which is what makes the next call resume this body.
  if (s == Status::kOk) in_packet_ = false;
  return s;
}

void PutHello(std::string& out, const ClientIdentity& id, std::string_view database,
              std::string_view user, std::string_view password) {
  wire::PutVarUInt(out, uint64_t(ClientCode::kHello));
  wire::PutString(out, id.name);
  wire::PutVarUInt(out, id.version_major);
  wire::PutVarUInt(out, id.version_minor);
  wire::PutVarUInt(out, kClientRevision);
  wire::PutString(out, database);
  wire::PutString(out, user);
  wire::PutString(out, password);
}

// The checks on n follow the order on the wire, not that of the revisions: distributed depth
// (54448) goes before the patch number (54401). Sorting them would shift every later field.
void PutQuery(std::string& out, uint64_t n, const ClientIdentity& id, std::string_view query,
              uint64_t now_micros, std::span<const IntegerSetting> settings) {
  wire::PutVarUInt(out, uint64_t(ClientCode::kQuery));
  wire::PutString(out, "");  // query id: the server makes one
  if (n >= revision::kClientInfo) {
    wire::PutFixed(out, uint8_t{1});    // initial query
    wire::PutString(out, "");           // initial user
    wire::PutString(out, "");           // initial query id
    wire::PutString(out, "0.0.0.0:0");  // initial address: must parse as host:port
    if (n >= revision::kInitialQueryStartTime) wire::PutFixed(out, now_micros);
    wire::PutFixed(out, uint8_t{1});  // interface: TCP
    wire::PutString(out, "");         // OS user
    wire::PutString(out, "");         // client host name
    wire::PutString(out, id.name);
    wire::PutVarUInt(out, id.version_major);
    wire::PutVarUInt(out, id.version_minor);
    // The client's own revision, not the negotiated n.
    wire::PutVarUInt(out, kClientRevision);
    if (n >= revision::kQuotaKeyInClientInfo) wire::PutString(out, "");
    if (n >= revision::kDistributedDepth) wire::PutVarUInt(out, 0);
    if (n >= revision::kVersionPatch) wire::PutVarUInt(out, id.version_patch);
    if (n >= revision::kOpenTelemetry) wire::PutFixed(out, uint8_t{0});
    if (n >= revision::kParallelReplicas) {
      wire::PutVarUInt(out, 0);  // collaborate with initiator
      wire::PutVarUInt(out, 0);  // replicas taking a share
      wire::PutVarUInt(out, 0);  // number of this replica
    }
  }
  // A setting with an empty name would end the list early, and the server would read the rest as
  // other fields.
  for (const auto& [name, value] : settings) {
    wire::PutString(out, name);
    if (n >= revision::kSettingsAsStrings) {
      wire::PutVarUInt(out, 1);  // important: an unknown name fails instead of being skipped
      wire::PutString(out, std::to_string(value));
    } else {
      wire::PutVarUInt(out, value);
    }
  }
  wire::PutString(out, "");  // the empty name ends the settings at every revision
  if (n >= revision::kInterserverSecret) wire::PutString(out, "");
  wire::PutVarUInt(out, 2);  // stage: Complete
  wire::PutVarUInt(out, 0);  // compression: off
  wire::PutString(out, query);
  PutEmptyData(out);
}

// Writes the header only; the caller must append exactly `columns` columns, or the server loses
// its place in the stream.
void PutDataHeader(std::string& out, uint64_t columns, uint64_t rows) {
  wire::PutVarUInt(out, uint64_t(ClientCode::kData));
  wire::PutString(out, "");  // temporary-table name
  PutBlockHeader(out, columns, rows);
}

void PutEmptyData(std::string& out) { PutDataHeader(out, 0, 0); }

// The view points into e.message, so e must outlive it.
std::string_view ExceptionMessage(const ServerException& e) {
  std::string_view m = e.message;
  // The size check leaves room for the two characters of ": ". For "DB::Exception: Timeout" the
  // name has 13 characters, so 15 are dropped and "Timeout" remains; without the prefix the
  // message is returned whole.
  if (!e.name.empty() && m.size() > e.name.size() + 1 && m.substr(0, e.name.size()) == e.name &&
      m.substr(e.name.size(), 2) == ": ") {
    m.remove_prefix(e.name.size() + 2);
  }
  return m;
}

}  // namespace clickhouse
