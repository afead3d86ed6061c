// The types every layer of the client above the decoder shares: a handle's settings, what the
// server says of itself, statement parameters and settings, scan targets, batch values, and
// the client's own errors. The public header (clickhouse.h) offers them to users; the
// connection, the pool and the column writers take them from here.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/clickhouse/observer.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace boost::asio::ssl {
class context;
}

namespace clickhouse {

template <typename T>
using Result = std::expected<T, errors::Error>;

// Settings of one handle.
struct Options {
  std::string addr;  // "host:port"; an IPv6 literal in brackets
  // Set: every connection speaks TLS with this context (tls::MakeClientContext makes one)
  // and takes only a server certificate issued for the host of `addr`. A handshake or a
  // verification that fails is the dial's error, with OpenSSL's reason ("clickhouse: dial
  // host:9440: TLS handshake: certificate verify failed: hostname mismatch"); nothing falls
  // back to plain TCP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string database = "default";
  std::string user = "default";
  std::string password;  // never logged, never part of an error text
  // Name resolution + connect + handshake, all together.
  absl::Duration dial_timeout = absl::Seconds(30);
  absl::Duration slot_timeout = absl::Seconds(30);  // longest wait for a free slot
  // The longest single wait of a statement on its socket: sending it, each read of its
  // reply (every packet of a long result, not only the first), each block a batch sends
  // and the server's answer to the batch. A reply may take longer in all as long as it
  // keeps coming. A wait past it fails the statement ("clickhouse: read timeout: ..." or
  // "clickhouse: write timeout: ...") and closes the connection.
  absl::Duration read_timeout = absl::Seconds(300);
  // How long a cancelled statement's reply may take to end once the server has been asked
  // to stop it; past it the connection is closed instead of being reused.
  absl::Duration cancel_timeout = absl::Seconds(1);
  int max_open_conns = 10;
  int max_idle_conns = 5;
  absl::Duration conn_max_lifetime = absl::Hours(1);
  // Told of every statement and every wait for a slot; may be null.
  std::shared_ptr<Observer> observer;
};

// A snapshot of a handle's pool.
struct PoolStats {
  int open = 0;                 // connections that exist or are being dialled
  int idle = 0;                 // of those, waiting in the pool
  int waiting = 0;              // statements waiting for a slot
  uint64_t dialled = 0;         // connections made so far
  uint64_t stale_dropped = 0;   // idle connections found closed by the server
  uint64_t expired_closed = 0;  // connections retired for their age
  uint64_t moved = 0;           // idle connections taken by a statement on another io_context
};

// What the server said of itself in its handshake.
struct ServerInfo {
  std::string name;
  uint64_t version_major = 0, version_minor = 0, version_patch = 0;
  uint64_t revision = 0;  // the server's own revision
  std::string timezone;   // e.g. "Europe/Berlin"
  std::string display_name;
};

// A server setting sent with one statement; integer and boolean settings only (a boolean
// is 0 or 1). An unknown name fails the statement on every server.
struct Setting {
  std::string name;
  uint64_t value = 0;
};

// A statement parameter: text, signed integer or instant (see RenderQuery).
using Param = std::variant<std::string, int64_t, timeutil::Instant>;

// A scan target. A value converts only where nothing is lost: any UInt/Int width into a
// wider or equal integer target of the same signedness (Bool counts as UInt8), Float32/64
// into double, text types (String, FixedString, an enum's label) into std::string,
// date-time types (Date, DateTime, DateTime64) into Instant, Nullable into std::optional
// or, when not null, into the plain target. LowCardinality reads as its inner type.
// Anything else fails the scan of that row.
//
// FixedString(N) reads as exactly the N bytes the server sends: a shorter value keeps the
// NUL padding the server added. An instant carries the column's zone (DateTime('zone')),
// else the server's zone; a Date is midnight of that day in the server's zone.
using Target =
    std::variant<std::string*, std::optional<std::string>*, uint64_t*, uint32_t*, int64_t*,
                 int32_t*, double*, timeutil::Instant*, std::optional<timeutil::Instant>*,
                 std::optional<uint64_t>*, std::optional<int64_t>*, std::optional<double>*>;

// A value appended to a batch. Each is checked against its column's type when appended:
//   String, FixedString(N)       text (at most N bytes; shorter is padded with NULs)
//   UInt8..64, Int8..64, Bool    any of the integer alternatives whose value fits
//   Float32, Float64             double
//   DateTime[('zone')]           Instant within 1970-01-01 00:00:00..2106-02-07 06:28:15 UTC,
//                                stored as whole seconds (any fraction dropped)
//   DateTime64(P[, 'zone'])      Instant, stored in ticks of 10^-P s
//   Date                         Instant, its calendar day in the instant's own zone
//   Enum8/16                     the label as text, or an integer that is one of the values
//   Nullable(T)                  std::optional<std::string>{} for NULL, else a value for T
//   LowCardinality(T)            a value for T
//
// std::string_view is text like std::string, copied as it is appended: the cheaper way
// to hand over text that lives elsewhere.
using Value = std::variant<std::string, timeutil::Instant, double, uint32_t, uint64_t, int64_t,
                           int32_t, std::optional<std::string>, std::string_view>;

// "clickhouse: <text>": the form of every error the client raises itself.
errors::Error ClientError(std::string text);

// The error of a single-row query that found no row: "sql: no rows in result set".
const errors::Error& ErrNoRows();

// The server's exception code carried by `err` or one of its causes; absent when the
// error did not come from a server exception.
std::optional<int> ServerErrorCode(const errors::Error& err);

}  // namespace clickhouse
