// The store against a scripted server for what the Debian server (18.16) cannot show: a
// server new enough for TTL gets both statements exactly as written, and a remote table
// whose timestamp is DateTime64(3). The peer speaks the native protocol at revision 54412
// (the layouts verified against 18.16) and announces whatever version a case needs.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/log_capture.h"
#include "services/cost/store/rollups.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"

namespace store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::Await;
using timeutil::Instant;
using Log = testutil::LogCapture;

// Plays a ClickHouse server inside the test process, so that a case picks both the version
// announced and the bytes each statement is answered with. The Put functions and DataPacket build
// those bytes. ScriptedServer accepts connections on a loopback port and, on a thread for each,
// goes through the handshake, reads every query field by field, records its text and sends the
// scripted answer. A test opens a handle with OpenPeer or InitClickhouse, runs store code, then
// compares queries() with the statements expected. In two of the tests problems() must also be
// empty, which shows that the client's packets had the expected layout.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// ---- encoding of server packets ----

void PutVarUInt(std::string& out, uint64_t v) {
  // Seven bits a byte, lowest first, the high bit set on each byte but the last. 54412 goes out as
  // 8C A9 03: 12 with the high bit, 41 with the high bit, then 3. Zero still takes one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void PutString(std::string& out, const std::string& s) {
  PutVarUInt(out, s.size());
  out += s;
}
template <typename T>
void PutFixed(std::string& out, T v) {
  // Copies the host's own byte order, which is the protocol's only on a little-endian machine. No
  // length is written: the reader knows the width from the column's type.
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// The values of all rows lie one after another in `data`, already encoded for `type`. Nothing
// checks them against the row count given to DataPacket, so the two must agree or the client
// misreads what follows.
struct Column {
  std::string name, type, data;  // data: the column's encoded values
};

// A Data packet with one block.
std::string DataPacket(const std::vector<Column>& columns, uint64_t rows) {
  std::string out;
  PutVarUInt(out, 1);
  PutString(out, "");
  // Block info in the layout Serve reads below: field 1 with one byte, field 2 with four, then 0
  // as the end. The length is given because the text holds NUL bytes, at which a plain literal
  // would be cut off.
  out += std::string("\x01\x00\x02\xff\xff\xff\xff\x00", 8);
  PutVarUInt(out, columns.size());
  PutVarUInt(out, rows);
  for (const Column& c : columns) {
    PutString(out, c.name);
    PutString(out, c.type);
    // With no rows the packet still names the columns and their types, which makes it a header
    // block; any `data` is ignored.
    if (rows > 0) out += c.data;
  }
  return out;
}
const std::string kEndOfStream = "\x05";

// ---- the peer ----

class ScriptedServer {
 public:
  // `answer` gives the bytes that follow a statement (its text as received).
  ScriptedServer(uint64_t major, uint64_t minor,
                 std::function<std::string(const std::string&)> answer)
      : major_(major), minor_(minor), answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so the system picks a free one, and getsockname below reads
    // back which. Listening starts before the constructor returns, so a client can connect at
    // once, even before the acceptor runs.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() {
    // The flag and the shutdown end AcceptLoop, whose accept may be blocked. Joining the acceptor
    // comes before the handlers are walked, since it is the thread that adds to them.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : handlers_) t.join();
    // Closed only after the handlers are joined, so that a descriptor number cannot be reused
    // while a handler still reads from it.
    for (int fd : conns_) close(fd);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // What went wrong in the peer's reading of the client, if anything.
  std::string problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  // Once a read fails, `ok` stays false and later reads leave the socket alone and give zeros or
  // empty strings. Serve can therefore read a run of fields and check once at its end.
  struct Reader {
    int fd;
    bool ok = true;
    uint8_t Byte() {
      uint8_t b = 0;
      if (ok && recv(fd, &b, 1, MSG_WAITALL) != 1) ok = false;
      return b;
    }
    uint64_t VarUInt() {
      uint64_t v = 0;
      // Ten bytes at most, which bounds a run of bytes that never clears the high bit. AC 02 reads
      // as 44 + (2 << 7) = 300.
      for (int shift = 0; shift < 64 && ok; shift += 7) {
        const uint8_t b = Byte();
        v |= uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) break;
      }
      return v;
    }
    std::string Bytes(size_t n) {
      std::string s(n, '\0');
      if (ok && n > 0 && recv(fd, s.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) ok = false;
      return s;
    }
    std::string String() { return Bytes(VarUInt()); }
  };

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Every caller in Serve returns right after this, so a connection gets no more answers once its
  // bytes stop making sense.
  void problem(const std::string& what) {
    std::lock_guard lock(mu_);
    problems_ += what + "\n";
  }

  void Send(int fd, const std::string& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    Reader r{fd};
    // Client Hello: name, version, revision, database, user, password.
    if (r.VarUInt() != 0) return problem("expected Hello");
    // These values are not used, but each must be consumed for the next field to be read from the
    // right place.
    r.String();
    r.VarUInt();
    r.VarUInt();
    r.VarUInt();
    r.String();
    r.String();
    r.String();
    if (!r.ok) return;
    std::string hello;
    PutVarUInt(hello, 0);
    PutString(hello, "ClickHouse");
    PutVarUInt(hello, major_);
    PutVarUInt(hello, minor_);
    // Stays the same whatever version a test announces: the revision, not the version, settles
    // which fields both sides send, so Serve needs only one query layout.
    PutVarUInt(hello, 54412);
    PutString(hello, "UTC");
    PutString(hello, "peer");
    PutVarUInt(hello, 0);
    Send(fd, hello);

    for (;;) {
      const uint64_t code = r.VarUInt();
      // The client hanging up between packets is the normal end and no problem. It has to be
      // checked before `code`, which is 0 after a failed read and would be reported as an
      // unexpected packet.
      if (!r.ok) return;
      if (code == 4) {  // Ping
        Send(fd, "\x04");
        continue;
      }
      if (code != 1) return problem("unexpected packet " + std::to_string(code));
      // Query at revision 54412: id, client info, settings, stage, compression, text.
      r.String();
      if (r.Byte() != 1) return problem("query kind");
      r.String();
      r.String();
      r.String();
      if (r.Byte() != 1) return problem("interface");
      r.String();
      r.String();
      r.String();
      r.VarUInt();
      r.VarUInt();
      r.VarUInt();
      r.String();   // quota key
      r.VarUInt();  // patch
      // Settings are a list ended by an empty name, so an empty string here means none were sent.
      // A setting's value is not parsed, hence the refusal.
      if (!r.String().empty()) return problem("settings sent");
      r.VarUInt();  // stage
      if (r.VarUInt() != 0) return problem("compression");
      const std::string query = r.String();
      // The empty Data block that ends the external tables.
      if (r.VarUInt() != 2) return problem("no empty block after the query");
      r.String();
      // Field 1 of the block info is one byte, the other a four-byte number; field number 0 ends
      // the list.
      for (uint64_t field = r.VarUInt(); field != 0 && r.ok; field = r.VarUInt()) {
        r.Bytes(field == 1 ? 1 : 4);
      }
      if (r.VarUInt() != 0 || r.VarUInt() != 0) return problem("block after the query not empty");
      // A connection lost in the last fields reads as the zeros just expected, so without this
      // check a query not fully received would be recorded.
      if (!r.ok) return;
      {
        // Recorded before the answer goes out, so a test whose call has returned finds its
        // statement in queries().
        std::lock_guard lock(mu_);
        queries_.push_back(query);
      }
      // Runs on the connection's thread without `mu_`, so an `answer` given to the constructor may
      // be called from several threads at once.
      Send(fd, answer_(query));
    }
  }

  uint64_t major_, minor_;
  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards the four members below, which the acceptor and the handlers change while a test reads
  // them.
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> queries_;
  std::string problems_;
};

std::shared_ptr<clickhouse::Conn> OpenPeer(const ScriptedServer& peer) {
  clickhouse::Options options;
  options.addr = peer.addr();
  auto conn = clickhouse::Conn::Open(options);
  EXPECT_TRUE(conn.has_value());
  return conn ? *conn : nullptr;
}

TEST(PeerTest, ServersWithTTLGetTheStatementsAsWritten) {
  // 19.5 and 19.6 lie on either side of the version from which TTL is used.
  const struct {
    uint64_t major, minor;
    bool ttl;
  } cases[] = {{19, 5, false}, {19, 6, true}, {24, 8, true}};
  for (const auto& c : cases) {
    // A bare end of stream is success without rows, enough for statements that only create things.
    ScriptedServer peer(c.major, c.minor, [](const std::string&) { return kEndOfStream; });
    const std::shared_ptr<clickhouse::Conn> local = OpenPeer(peer);
    ASSERT_NE(local, nullptr);
    const internal::TableCreation created = Await(internal::CreateTables(*local));
    EXPECT_FALSE(created.err) << created.err.Text();
    EXPECT_EQ(created.without_ttl, !c.ttl);
    EXPECT_THAT(peer.queries(),
                ElementsAre(internal::CostMetricsTableStatement(c.ttl),
                            internal::CostHourlyTableStatement(c.ttl),
                            internal::CostWindowsTableStatement(c.ttl),
                            internal::RollupTableStatement(internal::kHourly, c.ttl),
                            internal::RollupViewStatement(internal::kHourly),
                            internal::RollupTableStatement(internal::kDaily, c.ttl),
                            internal::RollupViewStatement(internal::kDaily),
                            internal::RollupFillTableStatement()))
        << c.major << "." << c.minor;
    EXPECT_EQ(peer.problems(), "");
  }
}

TEST(PeerTest, StartUpAgainstACurrentServerSaysNothingAboutTTL) {
  ScriptedServer peer(24, 8, [](const std::string&) { return kEndOfStream; });
  const std::string port = peer.addr().substr(peer.addr().find(':') + 1);
  Log log;
  EXPECT_NE(Await(InitClickhouse({.local = {.host = "127.0.0.1", .port = port}})).local(), nullptr);
  const auto queries = peer.queries();
  // The tables and views, then whether the roll-ups' first fill is done.
  ASSERT_THAT(queries, SizeIs(9));
  // Positions follow the creation order of the test above: 3 and 5 are the roll-up tables, 4 and 6
  // their views.
  EXPECT_NE(queries[0].find("\nTTL timestamp + INTERVAL 90 DAY"), std::string::npos);
  EXPECT_NE(queries[1].find("\nTTL hour + INTERVAL 365 DAY"), std::string::npos);
  EXPECT_NE(queries[2].find("\nTTL window_end + INTERVAL 90 DAY"), std::string::npos);
  EXPECT_NE(queries[3].find("\nTTL hour + INTERVAL 365 DAY"), std::string::npos);
  EXPECT_NE(queries[5].find("\nTTL day + INTERVAL 5 YEAR"), std::string::npos);
  EXPECT_EQ(queries[8], "SELECT countIf(event = 'done') FROM vin_cost_rollup_fill");
  EXPECT_THAT(log.Find("error", "Local ClickHouse does not support TTL, samples will not expire"),
              IsEmpty());
  EXPECT_THAT(log.Find("error", "Failed to create tables"), IsEmpty());
}

TEST(PeerTest, ActiveVinsWithADateTime64Timestamp) {
  // Newest messages at millisecond precision.
  const std::vector<std::pair<std::string, std::pair<uint64_t, int64_t>>> rows = {
      {"1HGCM82633A004352", {3, 1709252099123}}, {"WVWZZZ1JZXW000001", {1001, 1709251200999}}};
  // A block holds its values column by column, so each column is encoded into a string of its own.
  std::string vins, counts, last_seen;
  for (const auto& [vin, v] : rows) {
    PutString(vins, vin);
    PutFixed<uint64_t>(counts, v.first);
    // DateTime64(3) travels as a count of milliseconds: 1709252099123 is 123 ms past second
    // 1709252099.
    PutFixed<int64_t>(last_seen, v.second);
  }
  const std::string answer =
      DataPacket(
          {{"VIN", "String", ""}, {"msg_count", "UInt64", ""}, {"last_seen", "DateTime64(3)", ""}},
          0) +
      DataPacket({{"VIN", "String", vins},
                  {"msg_count", "UInt64", counts},
                  {"last_seen", "DateTime64(3)", last_seen}},
                 rows.size()) +
      DataPacket({}, 0) + kEndOfStream;
  // Captured by reference: `answer` is declared before `peer` and so outlives its threads.
  ScriptedServer peer(24, 8, [&](const std::string&) { return answer; });
  const Store store(nullptr, OpenPeer(peer));

  const Instant from{absl::FromUnixSeconds(1709251200) + absl::Milliseconds(250),
                     timeutil::LocalZone()};
  const Instant to{absl::FromUnixSeconds(1709252100) + absl::Milliseconds(750),
                   timeutil::LocalZone()};
  auto active = fixture::ReadActivity(store, from, to);
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  ASSERT_THAT(active->rows, SizeIs(2));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(active->rows[i].vin, rows[i].first);
    EXPECT_EQ(active->rows[i].message_count, rows[i].second.first);
    // Compared to the millisecond, so a conversion that dropped the .123 or .999 would fail here.
    EXPECT_EQ(active->rows[i].last_seen.time, absl::FromUnixMillis(rows[i].second.second));
  }
  // The statement as sent: both ends at whole seconds, the fraction dropped.
  EXPECT_THAT(peer.queries(),
              ElementsAre("SELECT\nVIN,\ncount() as msg_count,\nmax(timestamp) as last_seen\n"
                          "FROM vehicle_signal\n"
                          "WHERE timestamp > toDateTime('1709251200') AND "
                          "timestamp <= toDateTime('1709252100')\nGROUP BY VIN"));
  EXPECT_EQ(peer.problems(), "");
}

}  // namespace
}  // namespace store
