// Packets of the native protocol and the order they come in.
//
// The client announces kClientRevision; every revision-dependent field is read and written
// by the negotiated revision N = min(kClientRevision, server revision).
//
//   handshake   C: Hello                       S: Hello | Exception (then the server closes)
//   statement   C: Query, Data(empty block)    the empty block ends the (absent) external tables
//   SELECT      S: Data(header) {Data | Progress | ProfileEvents | Log}* [Totals] [Extremes]
//                  ProfileInfo Progress ... Data(empty) ... EndOfStream      | Exception
//   DDL         S: EndOfStream | Exception      (possibly Progress, Log, ProfileEvents first)
//   INSERT      S: [TableColumns] [Log] Data(schema: columns, no rows)      | Exception
//               C: Data(rows) Data(empty)
//               S: {Log | Progress | ProfileEvents}* EndOfStream              | Exception
//   idle        C: Ping  S: Pong
//   running     C: Cancel (the server still sends what it has, then EndOfStream)
//
// Exception and EndOfStream each end an exchange. An unknown packet code or any decoding
// failure means the stream cannot be followed any more: the connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/clickhouse/block.h"
#include "pkg/clickhouse/wire.h"

namespace clickhouse {

inline constexpr uint64_t kClientRevision = 54453;

// Revisions from which a field exists.
namespace revision {
inline constexpr uint64_t kTemporaryTables = 50264;
inline constexpr uint64_t kTotalRowsInProgress = 51554;
inline constexpr uint64_t kBlockInfo = 51903;
inline constexpr uint64_t kClientInfo = 54032;
inline constexpr uint64_t kServerTimezone = 54058;
inline constexpr uint64_t kQuotaKeyInClientInfo = 54060;
inline constexpr uint64_t kServerDisplayName = 54372;
inline constexpr uint64_t kVersionPatch = 54401;
inline constexpr uint64_t kClientWriteInfo = 54420;
inline constexpr uint64_t kSettingsAsStrings = 54429;
inline constexpr uint64_t kInterserverSecret = 54441;
inline constexpr uint64_t kOpenTelemetry = 54442;
inline constexpr uint64_t kDistributedDepth = 54448;
inline constexpr uint64_t kInitialQueryStartTime = 54449;
inline constexpr uint64_t kParallelReplicas = 54453;
}  // namespace revision

enum class ClientCode : uint64_t { kHello = 0, kQuery = 1, kData = 2, kCancel = 3, kPing = 4 };

enum class ServerCode : uint64_t {
  kHello = 0,
  kData = 1,
  kException = 2,
  kProgress = 3,
  kPong = 4,
  kEndOfStream = 5,
  kProfileInfo = 6,
  kTotals = 7,
  kExtremes = 8,
  kTablesStatusResponse = 9,
  kLog = 10,
  kTableColumns = 11,
  kPartUUIDs = 12,
  kReadTaskRequest = 13,
  kProfileEvents = 14,
};

struct ServerHello {
  std::string name;
  uint64_t version_major = 0, version_minor = 0, version_patch = 0;
  uint64_t revision = 0;
  std::string timezone;
  std::string display_name;
};

struct ServerException {
  int32_t code = 0;
  std::string name;     // "DB::Exception"
  std::string message;  // on 18.16 it starts with the name again
  std::string stack_trace;
  std::string nested;  // messages of nested exceptions, "; "-joined
};

struct Progress {
  uint64_t rows = 0, bytes = 0, total_rows = 0, written_rows = 0, written_bytes = 0;
};

struct ProfileInfo {
  uint64_t rows = 0, blocks = 0, bytes = 0, rows_before_limit = 0;
  bool applied_limit = false, calculated_rows_before_limit = false;
};

struct ServerPacket {
  ServerCode code = ServerCode::kEndOfStream;
  ServerHello hello;          // kHello
  Block block;                // kData, kTotals, kExtremes, kLog, kProfileEvents
  ServerException exception;  // kException
  Progress progress;          // kProgress
  ProfileInfo profile_info;   // kProfileInfo
  std::string table_columns;  // kTableColumns: the description text
};

// Decodes server packets from the bytes received so far, resuming where they ran out.
class PacketDecoder {
 public:
  // Before the handshake; the Hello sets the negotiated revision.
  PacketDecoder() = default;
  // For a stream at negotiated revision `revision`.
  explicit PacketDecoder(uint64_t revision) : revision_(revision), negotiated_(true) {}

  uint64_t revision() const { return revision_; }

  // Consumes bytes of r. kOk: *out holds the next packet. kNeedMore: r is used up as far
  // as it can be. kError: error() says why; the stream is lost.
  wire::Status Decode(wire::Reader& r, ServerPacket* out);
  const std::string& error() const { return error_; }

 private:
  wire::Status Fail(std::string why);

  uint64_t revision_ = kClientRevision;
  bool negotiated_ = false;
  bool in_packet_ = false;
  bool have_table_name_ = false;
  BlockReader block_reader_;
  std::string error_;
};

// What the client says of itself in Hello and in each Query's client info.
struct ClientIdentity {
  std::string name = "cost";
  uint64_t version_major = 1, version_minor = 0, version_patch = 0;
};

void PutHello(std::string& out, const ClientIdentity& id, std::string_view database,
              std::string_view user, std::string_view password);
// The Query packet at revision N, followed by the empty Data block every statement needs.
// Settings (name, integer value) travel as typed values below revision 54429 (an integer
// as a VarUInt), as (name, flags, text) from there on, marked important so that no server
// skips one.
using IntegerSetting = std::pair<std::string_view, uint64_t>;
void PutQuery(std::string& out, uint64_t revision, const ClientIdentity& id, std::string_view query,
              uint64_t now_micros, std::span<const IntegerSetting> settings = {});
// A client Data packet with an empty block: ends the external tables and the INSERT data.
void PutEmptyData(std::string& out);
// The start of a client Data packet carrying a block of `columns` and `rows`; the columns
// (name, type, data) follow.
void PutDataHeader(std::string& out, uint64_t columns, uint64_t rows);
inline void PutPing(std::string& out) { wire::PutVarUInt(out, uint64_t(ClientCode::kPing)); }
inline void PutCancel(std::string& out) { wire::PutVarUInt(out, uint64_t(ClientCode::kCancel)); }

// The exception's message without the leading "<name>: " that 18.16 repeats.
std::string_view ExceptionMessage(const ServerException& e);

}  // namespace clickhouse
