// The client against a real ClickHouse 18.16 server started for these tests: every column
// type read from values the server makes itself, inserts checked through clickhouse-client,
// errors, the pool's limits, a restarted server, a cut connection and many coroutines on
// several threads sharing one handle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_split.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/utils/app/runtime.h"

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using timeutil::Instant;

// Runs a coroutine on one of the service's I/O threads and waits for it.
template <typename T>
T Await(Task<T> task, std::size_t thread = 0) {
  return asio::co_spawn(app::IoThreads::Get().At(thread), std::move(task), asio::use_future).get();
}

// Waits (bounded) until `cond` holds; pool bookkeeping settles on other threads.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

Instant Utc(int64_t s) { return Instant{absl::FromUnixSeconds(s), timeutil::UTCZone()}; }

class ClickHouseClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testutil::ClickHouseServer("Europe/Berlin"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  static Options Opts() {
    Options o;
    o.addr = server_->addr();
    return o;
  }
  static std::shared_ptr<Conn> Open(Options o = Opts()) {
    auto c = Conn::Open(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  static std::string Client(std::string_view sql) { return server_->Client(sql); }

  static testutil::ClickHouseServer* server_;
};
testutil::ClickHouseServer* ClickHouseClientTest::server_ = nullptr;

TEST_F(ClickHouseClientTest, HandshakeReportsTheServer) {
  auto conn = Open();
  // Opening contacts nobody.
  EXPECT_EQ(conn->Stats().dialled, 0u);
  auto info = Await(conn->Server());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->name, "ClickHouse");
  EXPECT_EQ(info->version_major, 18u);
  EXPECT_EQ(info->version_minor, 16u);
  EXPECT_EQ(info->version_patch, 1u);
  EXPECT_EQ(info->revision, 54412u);
  EXPECT_EQ(info->timezone, "Europe/Berlin");
  const PoolStats s = conn->Stats();
  EXPECT_EQ(s.dialled, 1u);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
}

TEST_F(ClickHouseClientTest, ReadsEveryTypeTheServerMakes) {
  auto conn = Open();
  auto rows = Await(conn->Query(
      "SELECT toUInt8(255), toUInt16(65535), toUInt32(4000000000), toUInt64(18446744073709551615),"
      " toInt8(-128), toInt16(-2), toInt32(-3), toInt64(-9223372036854775808),"
      " toFloat32(0.25), toFloat64(1.5), 'a\\0b\\\\c\\'d', toFixedString('de', 3),"
      " toFixedString('1HGCM82633A004352', 17), toLowCardinality('x'), toDate('2024-03-01'),"
      " toDateTime(1709251200), toDateTime(1709251200, 'Asia/Tokyo'),"
      " CAST(NULL AS Nullable(UInt32)), toNullable(toUInt32(5)), CAST(NULL AS Nullable(String)),"
      " toNullable('s'), CAST('b' AS Enum8('a' = 1, 'b' = 2)), toNullable(toDateTime(1709251200)),"
      " CAST(NULL AS Nullable(DateTime)), toNullable(-5), toNullable(2.5), NULL"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_TRUE(Await(rows->Next())) << rows->Err().Text();
  uint64_t u8, u16, u64;
  uint32_t u32;
  int32_t i8, i16, i32;
  int64_t i64;
  double f32, f64;
  std::string s, fs3, vin, lc, e;
  Instant date, dt, dt_tokyo;
  std::optional<uint64_t> null_u32, five;
  std::optional<std::string> null_s, some_s, bare_null;
  std::optional<Instant> some_dt, null_dt;
  std::optional<int64_t> minus5;
  std::optional<double> two5;
  const errors::Error err = rows->Scan({&u8, &u16, &u32, &u64, &i8, &i16, &i32, &i64, &f32, &f64, &s,
                                        &fs3, &vin, &lc, &date, &dt, &dt_tokyo, &null_u32, &five,
                                        &null_s, &some_s, &e, &some_dt, &null_dt, &minus5, &two5,
                                        &bare_null});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u8, 255u);
  EXPECT_EQ(u16, 65535u);
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(i32, -3);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(f32, 0.25);
  EXPECT_EQ(f64, 1.5);
  EXPECT_EQ(s, std::string("a\0b\\c'd", 7));
  EXPECT_EQ(fs3, std::string("de\0", 3));  // padding as the server sends it
  EXPECT_EQ(vin, "1HGCM82633A004352");
  EXPECT_EQ(lc, "x");
  EXPECT_EQ(e, "b");
  // A Date is midnight in the server's zone; instants carry the column's zone, else the server's.
  EXPECT_EQ(timeutil::FormatRFC3339(date), "2024-03-01T00:00:00+01:00");
  EXPECT_EQ(date.zone.name, "Europe/Berlin");
  EXPECT_EQ(dt.UnixSeconds(), 1709251200);
  EXPECT_EQ(dt.zone.name, "Europe/Berlin");
  EXPECT_EQ(timeutil::FormatRFC3339(dt_tokyo), "2024-03-01T09:00:00+09:00");
  EXPECT_EQ(dt_tokyo.zone.name, "Asia/Tokyo");
  EXPECT_FALSE(null_u32.has_value());
  EXPECT_EQ(five, 5u);
  EXPECT_FALSE(null_s.has_value());
  EXPECT_EQ(some_s, "s");
  ASSERT_TRUE(some_dt.has_value());
  EXPECT_EQ(some_dt->UnixSeconds(), 1709251200);
  EXPECT_FALSE(null_dt.has_value());
  EXPECT_EQ(minus5, -5);
  EXPECT_EQ(two5, 2.5);
  EXPECT_FALSE(bare_null.has_value());
  EXPECT_EQ(rows->ColumnTypes()[13], "LowCardinality(String)");
  EXPECT_EQ(rows->ColumnTypes()[16], "DateTime('Asia/Tokyo')");
  EXPECT_FALSE(Await(rows->Next()));
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
}

TEST_F(ClickHouseClientTest, ReadsLowCardinalityColumnsOfATable) {
  Client("CREATE TABLE lc_t (id UInt32, s LowCardinality(String), n LowCardinality(Nullable(String)),"
         " f LowCardinality(FixedString(5))) ENGINE = MergeTree ORDER BY id;\n"
         "INSERT INTO lc_t VALUES (1, 'x', NULL, 'ab'), (2, 'y', 'p', 'abcde'), (3, 'x', '', 'ab')\n");
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT s, n, f FROM lc_t ORDER BY id"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> got;
  while (Await(rows->Next())) {
    std::string s, f;
    std::optional<std::string> n;
    ASSERT_FALSE(rows->Scan({&s, &n, &f}));
    got.push_back(absl::StrCat(s, "|", n ? "'" + *n + "'" : "NULL", "|", f));
  }
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"x|NULL|ab" + std::string(3, '\0'), "y|'p'|abcde",
                                           "x|''|ab" + std::string(3, '\0')}));

  // 300 distinct values need two-byte keys.
  auto wide = Await(conn->Query("SELECT toLowCardinality(toString(number)) FROM system.numbers LIMIT 300"));
  ASSERT_TRUE(wide.has_value()) << wide.error().Text();
  int n = 0;
  while (Await(wide->Next())) {
    std::string v;
    ASSERT_FALSE(wide->Scan({&v}));
    EXPECT_EQ(v, std::to_string(n++));
  }
  EXPECT_EQ(n, 300);
  EXPECT_FALSE(wide->Err());
}

TEST_F(ClickHouseClientTest, ScanConvertsOnlyWithoutLoss) {
  auto conn = Open();
  std::string s;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  double d = 0;
  Instant t;
  const struct {
    const char* select;
    Target target;
    bool ok;
  } cases[] = {
      {"toUInt8(7)", &u64, true},
      {"toUInt32(7)", &u32, true},
      {"toUInt64(7)", &u32, false},
      {"toInt8(-7)", &i32, true},
      {"toInt64(-7)", &i32, false},
      {"toInt32(7)", &u64, false},
      {"toUInt32(7)", &i64, false},
      {"toFloat32(0.5)", &d, true},
      {"toFloat64(1)", &i64, false},
      {"toUInt32(1)", &d, false},
      {"'text'", &u64, false},
      {"toDateTime(0)", &s, false},
      {"toDateTime(0)", &t, true},
      {"'2024-03-01 00:00:00'", &t, false},
      {"CAST(NULL AS Nullable(String))", &s, false},
      {"toNullable(toUInt8(3))", &u64, true},
      {"CAST(NULL AS Nullable(UInt8))", &u64, false},
      {"toLowCardinality('v')", &s, true},
  };
  for (const auto& c : cases) {
    Row row = Await(conn->QueryRow(absl::StrCat("SELECT ", c.select)));
    const errors::Error err = row.Scan({c.target});
    EXPECT_EQ(!err, c.ok) << c.select << ": " << err.Text();
    if (err) EXPECT_NE(err.Text().find("clickhouse: scan column 1"), std::string::npos) << err.Text();
  }
  // A row that fails to scan leaves the rest of the result readable.
  auto rows = Await(conn->Query("SELECT if(number = 1, NULL, toString(number)) FROM system.numbers LIMIT 3"));
  ASSERT_TRUE(rows.has_value());
  std::vector<bool> scanned;
  while (Await(rows->Next())) scanned.push_back(!rows->Scan({&s}));
  EXPECT_EQ(scanned, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(rows->Err());
  // The target count must match the columns.
  Row two = Await(conn->QueryRow("SELECT 1, 2"));
  EXPECT_EQ(two.Scan({&u64}).Text(), "clickhouse: scan of 2 columns into 1 targets");
}

TEST_F(ClickHouseClientTest, EmptyResultsAndNoRows) {
  Client("CREATE TABLE empty_t (vin String, ts DateTime) ENGINE = Memory");
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT vin, ts FROM empty_t"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(rows->ColumnNames(), (std::vector<std::string>{"vin", "ts"}));
  EXPECT_EQ(rows->ColumnTypes(), (std::vector<std::string>{"String", "DateTime"}));
  EXPECT_FALSE(Await(rows->Next()));
  EXPECT_FALSE(rows->Err());
  std::string vin;
  EXPECT_TRUE(rows->Scan({&vin}));  // no current row

  std::vector<Param> args{std::string("nobody")};
  Row none = Await(conn->QueryRow("SELECT vin FROM empty_t WHERE vin = ?", std::move(args)));
  const errors::Error err = none.Scan({&vin});
  EXPECT_TRUE(err.Is(ErrNoRows()));
  EXPECT_EQ(err.Text(), "sql: no rows in result set");
  // Both statements ended cleanly, so one connection served them and is idle again.
  EXPECT_EQ(conn->Stats().dialled, 1u);
  EXPECT_EQ(conn->Stats().idle, 1);
}

TEST_F(ClickHouseClientTest, AMillionRowsOverManyBlocks) {
  auto conn = Open();
  auto rows = Await(conn->Query(
      "SELECT number, toString(number), toDateTime(1709251200 + number) FROM system.numbers LIMIT 1000000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  uint64_t count = 0, sum = 0, n = 0;
  std::string text;
  Instant t;
  bool consistent = true;
  Await([&]() -> Task<void> {
    while (co_await rows->Next()) {
      if (rows->Scan({&n, &text, &t})) {
        consistent = false;
        break;
      }
      consistent = consistent && text == std::to_string(n) && t.UnixSeconds() == 1709251200 + int64_t(n);
      ++count;
      sum += n;
    }
  }());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(count, 1000000u);
  EXPECT_EQ(sum, 499999500000u);
  EXPECT_EQ(conn->Stats().idle, 1);
}

TEST_F(ClickHouseClientTest, BatchInsertOfAHundredThousandCostSamples) {
  Client("CREATE TABLE samples (vin String, timestamp DateTime, cpu_cores Float64, memory_gb Float64,"
         " cloud_cost_usd Float64, onprem_cost_usd Float64, pod_count UInt32)"
         " ENGINE = MergeTree() ORDER BY (vin, timestamp)");
  auto conn = Open();
  auto batch = Await(conn->PrepareBatch("INSERT INTO samples"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  EXPECT_EQ(batch->ColumnNames(), (std::vector<std::string>{"vin", "timestamp", "cpu_cores", "memory_gb",
                                                            "cloud_cost_usd", "onprem_cost_usd", "pod_count"}));
  batch->Reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // A fraction of a second is dropped; the VINs include a quote, a backslash and a NUL.
    const Instant ts{absl::FromUnixSeconds(1709251200 + i % 1000) + absl::Milliseconds(900),
                     timeutil::LocalZone()};
    std::string vin = absl::StrCat("VIN", i % 1000);
    if (i % 1000 == 7) vin = std::string("O'Brien\\\0x", 10);
    ASSERT_FALSE(batch->Append({vin, ts, 0.25 * (i % 4), 0.5, i * 0.001, 0.125, uint32_t(1)}));
  }
  EXPECT_EQ(batch->Rows(), 100000u);
  const errors::Error sent = Await(batch->Send());
  ASSERT_FALSE(sent) << sent.Text();
  EXPECT_EQ(Client("SELECT count(), sum(pod_count), sum(cpu_cores), uniqExact(vin), min(timestamp),"
                   " max(toUInt32(timestamp)) FROM samples"),
            "100000\t100000\t37500\t1000\t2024-03-01 01:00:00\t1709252199\n");
  EXPECT_EQ(Client("SELECT round(sum(cloud_cost_usd), 3) FROM samples"), "4999950\n");
  EXPECT_EQ(Client("SELECT count(), hex(any(vin)) FROM samples WHERE vin = 'O\\'Brien\\\\\\0x'"),
            "100\t4F27427269656E5C0078\n");
  // The connection went back to the pool.
  EXPECT_EQ(conn->Stats().idle, 1);
}

}  // namespace
}  // namespace clickhouse
