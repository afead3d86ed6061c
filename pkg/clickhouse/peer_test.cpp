// The client against a scripted server on loopback that speaks the documented layouts of
// newer revisions: a current server's Hello (negotiating 54453), its Query packet, the
// ProfileEvents, TableColumns, five-field Progress, Log, Totals and Extremes packets that
// 18.16 never sends, DateTime64 columns, and damaged or stalled streams.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <absl/time/clock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/wire.h"
#include "pkg/coro/context.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/net.h"

namespace clickhouse {
namespace {

using testutil::Await;
using timeutil::Instant;

// ---- building server bytes ------------------------------------------------------------

std::string V(uint64_t v) {
  std::string s;
  wire::PutVarUInt(s, v);
  return s;
}
std::string S(std::string_view v) {
  std::string s;
  wire::PutString(s, v);
  return s;
}
// The width on the wire comes from the argument's type, so callers spell the type out:
// F(uint8_t{0}) is one byte, while a bare F(0) would deduce int and shift everything after it.
// F(0.5) deduces double and so fits a Float64 column.
template <typename T>
std::string F(T v) {
  std::string s;
  wire::PutFixed(s, v);
  return s;
}

// Pairs of field number and value, closed by field number 0: field 1 is a one-byte flag, field 2 a
// four-byte -1. That makes 1 + 1 + 1 + 4 + 1 = 8 bytes, the same in both directions.
const std::string kBlockInfo = V(1) + F(uint8_t{0}) + V(2) + F(int32_t{-1}) + V(0);

// `data` holds the values of the whole column, already encoded and joined. Nothing checks it
// against the row count given to BlockPacket, so the two must be kept in step by hand.
struct Col {
  std::string name, type, data;
};

// A block packet (Data = 1, Totals = 7, Extremes = 8, Log = 10, ProfileEvents = 14).
std::string BlockPacket(uint64_t code, std::size_t rows, const std::vector<Col>& cols) {
  // The column count goes before the row count. The empty string after the packet code is the
  // table name.
  std::string p = V(code) + S("") + kBlockInfo + V(cols.size()) + V(rows);
  for (const Col& c : cols) p += S(c.name) + S(c.type) + (rows > 0 ? c.data : "");
  return p;
}

// `revision` is the server's own, which may be above the client's 54453; both sides then use the
// layouts of the lower one. A test can send 54482 here and still expect a Query in the 54453
// layout. The last field is the patch version, read back as version_patch.
std::string Hello(uint64_t revision, std::string_view tz) {
  return V(0) + S("ClickHouse") + V(24) + V(8) + V(revision) + S(tz) + S("peer") + V(3);
}

// Progress at 54453: rows, bytes, total rows, written rows, written bytes.
std::string Progress5(uint64_t rows) { return V(3) + V(rows) + V(rows * 8) + V(0) + V(0) + V(0); }

std::string ProfileEvents() {
  const std::string type = "Enum8('increment' = 1, 'gauge' = 2)";
  return BlockPacket(14, 1,
                     {{"host_name", "String", S("peer")},
                      {"current_time", "DateTime", F(uint32_t{1709251200})},
                      {"thread_id", "UInt64", F(uint64_t{7})},
                      {"type", type, F(int8_t{1})},
                      {"name", "String", S("SelectedRows")},
                      {"value", "Int64", F(int64_t{2})}});
}

std::string LogPacket() {
  return BlockPacket(10, 1,
                     {{"event_time", "DateTime", F(uint32_t{1709251200})},
                      {"event_time_microseconds", "UInt32", F(uint32_t{5})},
                      {"host_name", "String", S("peer")},
                      {"query_id", "String", S("q")},
                      {"thread_id", "UInt64", F(uint64_t{9})},
                      {"priority", "Int8", F(int8_t{6})},
                      {"source", "String", S("executeQuery")},
                      {"text", "String", S("Read 2 rows")}});
}

// The final byte says whether another exception follows; 0 ends the chain. The nested case needs a
// 1 there and is therefore built by hand in its test.
std::string Exception(int32_t code, std::string_view message) {
  return V(2) + F(code) + S("DB::Exception") + S(message) + S("stack") + F(uint8_t{0});
}

const std::string kEndOfStream = V(5);
// Must stay below kBlockInfo: BlockPacket reads that string, and namespace-scope objects of one
// source file are initialised from top to bottom.
const std::string kEmptyData = BlockPacket(1, 0, {});

// ---- what the client must send --------------------------------------------------------

std::string ClientHello(std::string_view db = "default", std::string_view user = "default",
                        std::string_view password = "") {
  return V(0) + S("cost") + V(1) + V(0) + V(54453) + S(db) + S(user) + S(password);
}

// The same layout as kEmptyData with the client's Data code, 2, in place of the server's 1. It
// closes both a Query packet's data and the rows of an insert.
const std::string kClientEmptyData = V(2) + S("") + kBlockInfo + V(0) + V(0);

// The Query packet at 54453 split around its 8-byte start time.
struct ExpectedQuery {
  std::string before, after;
};
ExpectedQuery Query54453(std::string_view text) {
  ExpectedQuery q;
  q.before = V(1) + S("") + F(uint8_t{1}) + S("") + S("") + S("0.0.0.0:0");
  q.after = F(uint8_t{1}) + S("") + S("") + S("cost") + V(1) + V(0) + V(54453) + S("") + V(0) +
            V(0) + F(uint8_t{0}) + V(0) + V(0) + V(0) + S("") + S("") + V(2) + V(0) + S(text) +
            kClientEmptyData;
  return q;
}

// ---- the peer -------------------------------------------------------------------------

// One accepted connection, driven by blocking calls with a bounded wait.
class PeerConn {
 public:
  // Takes ownership of `fd`; the destructor closes it unless Close has already done so.
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { Close(); }

  // Exactly n bytes; "" and a test failure when they do not come.
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // Ten seconds for each wait, not for the whole read: any bytes that arrive start the wait
      // anew. Without the poll a silent client would block the peer thread for good, and the test
      // with it in the join.
      if (poll(&p, 1, 10000) <= 0) break;
      // Asks for no more than is still missing, so that bytes of the following packet stay in the
      // socket for the next call.
      const ssize_t r = read(fd_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < n) {
      ADD_FAILURE() << "peer: client sent " << got << " of " << n << " expected bytes";
      return "";
    }
    return out;
  }
  void Expect(const std::string& want, const char* what) {
    // Reads just as many bytes as are wanted. Surplus bytes from the client are not noticed here
    // but shift the next Expect or, at the end of a script, are skipped by ClientCloses unless it
    // is given a string to collect them.
    const std::string got = Read(want.size());
    EXPECT_TRUE(got == want) << "peer: unexpected " << what;
  }
  // The client's Query at 54453; returns the start time it carried (microseconds).
  uint64_t ExpectQuery(std::string_view text) {
    const ExpectedQuery q = Query54453(text);
    Expect(q.before, "query packet head");
    uint64_t micros = 0;
    const std::string t = Read(8);
    // On a short read the result stays 0, which is far outside the one-minute window that the
    // first test allows around the present.
    if (t.size() == 8) std::memcpy(&micros, t.data(), 8);
    Expect(q.after, "query packet tail");
    return micros;
  }
  void Send(const std::string& bytes) {
    if (fd_ >= 0) (void)!write(fd_, bytes.data(), bytes.size());
  }
  // Whether the client closes its side (within the bounded wait), skipping what it sends.
  bool ClientCloses(std::string* sent = nullptr) {
    char buf[256];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t r = read(fd_, buf, sizeof buf);
      // An end of stream and a read error, such as a connection reset, both count as closing; ten
      // seconds of silence do not.
      if (r <= 0) return true;
      if (sent) sent->append(buf, static_cast<std::size_t>(r));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A loopback listener that runs `script` for each connection it accepts, in turn.
class ScriptedPeer {
 public:
  using Script = std::function<void(int index, PeerConn&)>;
  explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
    // The script runs on this thread, alongside the test body. Connections are served strictly one
    // after another: the next is accepted when the script has returned and `c` has closed its
    // socket, so a script that waits in ClientCloses holds up its successor.
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int fd = listener_.Accept();
        if (fd < 0) {
          ADD_FAILURE() << "peer: connection " << i << " never came";
          return;
        }
        PeerConn c(fd);
        script_(i, c);
        ++finished_;
      }
    });
  }
  // Blocks until the last script has ended. A script waiting for the client to close needs the
  // Conn gone first, so tests declare the peer before the Conn; the reverse order of destruction
  // then holds even when an ASSERT leaves the test early.
  ~ScriptedPeer() { thread_.join(); }
  std::string addr() const { return listener_.addr(); }
  Options Opts() const {
    Options o;
    o.addr = addr();
    return o;
  }
  int finished() const { return finished_; }

 private:
  Script script_;
  testutil::LoopbackListener listener_;
  std::atomic<int> finished_{0};
  std::thread thread_;
};

// A refused handshake does not show here but in the first statement, as
// HandshakeRefusedAndNestedExceptions relies on.
std::shared_ptr<Conn> Open(const Options& o) { return *Conn::Open(o); }

// ---- tests ----------------------------------------------------------------------------

TEST(NewerServerTest, SelectWithEveryPacketOfACurrentServer) {
  const std::string query = "SELECT ts, t6, n, vin FROM x";
  uint64_t start_micros = 0;
  ScriptedPeer peer([&](int, PeerConn& c) {
    c.Expect(ClientHello(), "hello");
    c.Send(Hello(54482, "Europe/Berlin"));
    start_micros = c.ExpectQuery(query);
    const std::vector<Col> header = {{"ts", "DateTime64(3, 'Asia/Tokyo')", ""},
                                     {"t6", "DateTime64(6)", ""},
                                     {"n", "Nullable(Int64)", ""},
                                     {"vin", "LowCardinality(FixedString(17))", ""}};
    std::string lc = F(uint64_t{1}) + F(uint64_t{0x600}) + F(uint64_t{2}) + std::string(17, '\0') +
                     "1HGCM82633A004352" + F(uint64_t{2}) + F(uint8_t{1}) + F(uint8_t{0});
    const std::vector<Col> rows = {
        {"ts", "DateTime64(3, 'Asia/Tokyo')", F(int64_t{1709251200123}) + F(int64_t{-1})},
        {"t6", "DateTime64(6)", F(int64_t{1709251200000001}) + F(int64_t{0})},
        {"n", "Nullable(Int64)", F(uint8_t{0}) + F(uint8_t{1}) + F(int64_t{-42}) + F(int64_t{0})},
        {"vin", "LowCardinality(FixedString(17))", lc}};
    c.Send(BlockPacket(1, 0, header) + ProfileEvents() + Progress5(0) + LogPacket() +
           BlockPacket(1, 2, rows) + Progress5(2) + BlockPacket(7, 2, rows) +
           BlockPacket(8, 2, rows) + V(6) + V(2) + V(1) + V(64) + F(uint8_t{0}) + V(0) +
           F(uint8_t{1}) + Progress5(0) + ProfileEvents() + kEmptyData + Progress5(0) +
           LogPacket() + kEndOfStream);
    // The same connection serves the next statement.
    c.ExpectQuery("DROP TABLE x");
    c.Send(Progress5(0) + ProfileEvents() + kEndOfStream);
    EXPECT_TRUE(c.ClientCloses());
  });
  auto conn = Open(peer.Opts());
  auto info = Await(conn->Server());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->revision, 54482u);
  EXPECT_EQ(info->version_patch, 3u);

  auto rows = Await(conn->Query(query));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(rows->ColumnTypes()[0], "DateTime64(3, 'Asia/Tokyo')");
  std::vector<std::string> got;
  Await([&]() -> coro::Task<void> {
    while (co_await rows->Next()) {
      Instant ts, t6;
      std::optional<int64_t> n;
      std::string vin;
      const errors::Error e = rows->Scan({&ts, &t6, &n, &vin});
      if (e) {
        got.push_back(e.Text());
        continue;
      }
      got.push_back(timeutil::FormatRFC3339Nano(ts) + " " + ts.zone.name + " | " +
                    timeutil::FormatRFC3339Nano(t6) + " " + t6.zone.name + " | " +
                    (n ? std::to_string(*n) : "NULL") + " | " + std::to_string(vin.size()) + ":" +
                    vin.substr(0, 4));
    }
  }());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2024-03-01T09:00:00.123+09:00 Asia/Tokyo | 2024-03-01T01:00:00.000001+01:00 "
                     "Europe/Berlin | -42 | 17:1HGC",
                     "1970-01-01T08:59:59.999+09:00 Asia/Tokyo | 1970-01-01T01:00:00+01:00 "
                     "Europe/Berlin | NULL | 17:" +
                         std::string(4, '\0')}));
  // The client stated when the query began.
  const int64_t now = absl::ToUnixMicros(absl::Now());
  EXPECT_LT(std::abs(now - static_cast<int64_t>(start_micros)), int64_t{60} * 1000000);
  EXPECT_EQ(conn->Stats().idle, 1);
  EXPECT_FALSE(Await(conn->Exec("DROP TABLE x")));
  conn.reset();  // closes the idle connection
}

TEST(NewerServerTest, InsertAfterTableColumnsSendsOneBlockOfTheSchema) {
  ScriptedPeer peer([&](int, PeerConn& c) {
    c.Expect(ClientHello("db1", "writer", "pw"), "hello");
    c.Send(Hello(54460, "UTC"));
    c.ExpectQuery("INSERT INTO cap_t VALUES");
    c.Send(V(11) + S("") + S("columns format version: 1\n5 columns:\n") + LogPacket() +
           BlockPacket(1, 0,
                       {{"s", "String", ""},
                        {"lc", "LowCardinality(String)", ""},
                        {"dt", "DateTime", ""},
                        {"u", "UInt64", ""},
                        {"f", "Float64", ""}}));
    // The rows exactly as the protocol note's capture shows them, then the empty block.
    const std::string rows =
        V(2) + S("") + kBlockInfo + V(5) + V(2) + S("s") + S("String") + S("a") + S("b") + S("lc") +
        S("LowCardinality(String)") + F(uint64_t{1}) + F(uint64_t{0x600}) + F(uint64_t{1}) +
        S("x") + F(uint64_t{2}) + F(uint8_t{0}) + F(uint8_t{0}) + S("dt") + S("DateTime") +
        F(uint32_t{1709251200}) + F(uint32_t{1709251260}) + S("u") + S("UInt64") + F(uint64_t{1}) +
        F(uint64_t{2}) + S("f") + S("Float64") + F(0.5) + F(2.25);
    c.Expect(rows + kClientEmptyData, "insert data");
    c.Send(ProfileEvents() + kEndOfStream);
    EXPECT_TRUE(c.ClientCloses());
  });
  Options o = peer.Opts();
  o.database = "db1";
  o.user = "writer";
  o.password = "pw";
  auto conn = Open(o);
  auto batch = Await(conn->PrepareBatch("INSERT INTO cap_t"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  ASSERT_FALSE(batch->Append({std::string("a"), std::string("x"),
                              Instant{absl::FromUnixSeconds(1709251200), timeutil::UTCZone()},
                              uint64_t{1}, 0.5}));
  ASSERT_FALSE(batch->Append({std::string("b"), std::string("x"),
                              Instant{absl::FromUnixSeconds(1709251260), timeutil::UTCZone()},
                              uint32_t{2}, 2.25}));
  EXPECT_FALSE(Await(batch->Send()));
  EXPECT_EQ(conn->Stats().idle, 1);
  conn.reset();
}

TEST(NewerServerTest, DamagedOrStalledStreamsFailAndCloseTheConnection) {
  const std::string query = "SELECT s FROM t";
  const std::string header = BlockPacket(1, 0, {{"s", "LowCardinality(String)", ""}});
  const struct {
    const char* what;
    std::string reply;  // after the client's Query; then the peer closes (unless stall)
    bool stall;
    const char* error;
  } cases[] = {
      {"unknown packet code", header + V(99), false, "unexpected packet code 99"},
      {"tables status reply", header + V(9), false, "unexpected packet code 9"},
      {"stream ends inside a block",
       header + BlockPacket(1, 3, {{"s", "String", S("a") + S("b") + S("c")}}).substr(0, 20), false,
       "clickhouse: connection closed by "},
      // 18.16 can put an exception inside a half-written Data packet.
      {"exception inside a data packet",
       header + V(1) + S("") + kBlockInfo + V(1) + V(2) + S("s") + S("LowCardinality(String)") +
           F(uint64_t{1}) + Exception(241, "Memory limit exceeded"),
       false, "LowCardinality column: unknown index type"},
      {"a Pong in a result", header + V(4), false, "clickhouse: unexpected packet during a query"},
      {"no reply at all", "", true, "clickhouse: read timeout: no reply from "},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int, PeerConn& pc) {
      pc.Expect(ClientHello(), "hello");
      pc.Send(Hello(54460, "UTC"));
      pc.ExpectQuery(query);
      pc.Send(c.reply);
      if (c.stall) {
        EXPECT_TRUE(pc.ClientCloses());
      } else {
        pc.Close();
      }
    });
    Options o = peer.Opts();
    o.read_timeout = absl::Milliseconds(200);
    auto conn = Open(o);
    errors::Error err;
    auto rows = Await(conn->Query(query));
    if (!rows) {
      err = rows.error();
    } else {
      Await([&]() -> coro::Task<void> {
        while (co_await rows->Next()) {
        }
      }());
      err = rows->Err();
    }
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.what << ": " << err.Text();
    EXPECT_EQ(conn->Stats().open, 0) << c.what;
  }
}

TEST(NewerServerTest, HandshakeRefusedAndNestedExceptions) {
  ScriptedPeer peer(
      [&](int i, PeerConn& c) {
        c.Expect(ClientHello(), "hello");
        if (i == 0) {
          c.Send(Exception(516, "DB::Exception: default: Authentication failed"));
          EXPECT_TRUE(c.ClientCloses());
          return;
        }
        c.Send(Hello(54460, "UTC"));
        c.ExpectQuery("SELECT 1");
        c.Send(V(2) + F(int32_t{1001}) + S("std::exception") + S("std::exception: outer") + S("") +
               F(uint8_t{1}) + F(int32_t{1002}) + S("DB::Exception") + S("inner") + S("") +
               F(uint8_t{0}));
        EXPECT_TRUE(c.ClientCloses());
      },
      2);
  auto conn = Open(peer.Opts());
  const errors::Error refused = Await(conn->Exec("SELECT 1"));
  EXPECT_EQ(refused.Text(), "code: 516, message: default: Authentication failed");
  const errors::Error nested = Await(conn->Exec("SELECT 1"));
  EXPECT_EQ(nested.Text(), "code: 1001, message: outer");
  EXPECT_EQ(conn->Stats().open, 0);
}

TEST(NewerServerTest, AbandonedResultIsCancelledAndStrayBytesRetireAnIdleConnection) {
  ScriptedPeer peer(
      [&](int i, PeerConn& c) {
        c.Expect(ClientHello(), "hello");
        c.Send(Hello(54460, "UTC"));
        if (i == 0) {
          c.ExpectQuery("SELECT n");
          c.Send(BlockPacket(1, 0, {{"n", "UInt8", ""}}) +
                 BlockPacket(1, 2, {{"n", "UInt8", F(uint8_t{1}) + F(uint8_t{2})}}));
          // The client gives up after one row: it asks to cancel, then closes.
          std::string sent;
          EXPECT_TRUE(c.ClientCloses(&sent));
          EXPECT_EQ(sent, V(3));
        } else if (i == 1) {
          c.ExpectQuery("SELECT 1");
          c.Send(kEndOfStream + V(4));  // and a Pong nobody asked for
          EXPECT_TRUE(c.ClientCloses());
        } else {
          c.ExpectQuery("SELECT 2");
          c.Send(kEndOfStream);
          EXPECT_TRUE(c.ClientCloses());
        }
      },
      3);
  auto conn = Open(peer.Opts());
  {
    auto rows = Await(conn->Query("SELECT n"));
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_TRUE(Await(rows->Next()));
    rows->Close();
  }
  EXPECT_FALSE(Await(conn->Exec("SELECT 1")));
  ASSERT_EQ(conn->Stats().idle, 1);
  // The stray byte sits on the idle connection: it is dropped before use and replaced.
  EXPECT_FALSE(Await(conn->Exec("SELECT 2")));
  EXPECT_EQ(conn->Stats().stale_dropped, 1u);
  EXPECT_EQ(conn->Stats().dialled, 3u);
  conn.reset();
}

TEST(NewerServerTest, ACancelledStatementKeepsItsConnectionOnlyWhenTheServerEndsTheReply) {
  const struct {
    const char* what;
    std::string reply;  // to the client's Cancel
    bool reused;
  } cases[] = {
      {"an exception", Progress5(0) + Exception(394, "Query was cancelled"), true},
      {"the rest of the rows and the end",
       BlockPacket(1, 1, {{"n", "UInt8", F(uint8_t{1})}}) + ProfileEvents() + kEmptyData +
           kEndOfStream,
       true},
      {"a Pong", Progress5(0) + V(4), false},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int, PeerConn& pc) {
      pc.Expect(ClientHello(), "hello");
      pc.Send(Hello(54460, "UTC"));
      pc.ExpectQuery("SELECT slow");
      pc.Send(BlockPacket(1, 0, {{"n", "UInt8", ""}}));
      pc.Expect(V(3), "cancel");  // the Cancel packet, and nothing else
      pc.Send(c.reply);
      if (c.reused) {
        pc.ExpectQuery("SELECT 1");
        pc.Send(kEndOfStream);
      }
      EXPECT_TRUE(pc.ClientCloses());
    });
    auto conn = Open(peer.Opts());
    const coro::Context ctx = coro::Context::Cancellable();
    auto rows = Await(conn->Query(ctx, "SELECT slow"));
    ASSERT_TRUE(rows.has_value()) << c.what << ": " << rows.error().Text();
    ctx.Cancel();
    EXPECT_FALSE(Await(rows->Next())) << c.what;  // no row of the cancelled statement
    EXPECT_TRUE(rows->Err().Is(coro::ErrCancelled())) << c.what << ": " << rows->Err().Text();
    EXPECT_EQ(conn->Stats().idle, c.reused ? 1 : 0) << c.what;
    if (c.reused) EXPECT_FALSE(Await(conn->Exec("SELECT 1"))) << c.what;
    EXPECT_EQ(conn->Stats().dialled, 1u) << c.what;
    conn.reset();
  }
}

}  // namespace
}  // namespace clickhouse
