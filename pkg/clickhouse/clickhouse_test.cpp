// The client against a real ClickHouse 18.16 server started for these tests: every column
// type read from values the server makes itself, inserts checked through clickhouse-client,
// errors, the pool's limits, a restarted server, a cut connection and many coroutines on
// several threads sharing one handle.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_split.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/instant.h"
#include "pkg/testutil/net.h"
#include "pkg/app/runtime.h"

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using timeutil::Instant;

using testutil::At;
using testutil::Await;
using testutil::Eventually;

// Reads the rest of `rows` on an I/O thread and counts the rows.
uint64_t CountRows(Rows& rows) {
  // The whole loop runs inside one Await, so the test thread waits once and not once a row. The
  // closure is a temporary that lives to the end of this statement, which is long enough for its
  // reference captures because Await hands back the coroutine's result.
  return Await([&]() -> coro::Task<uint64_t> {
    uint64_t n = 0;
    while (co_await rows.Next()) ++n;
    // Next ends the loop with false both at the end of the data and on a failure, so the count
    // alone does not prove a complete result. Callers that care look at rows.Err() as well.
    co_return n;
  }());
}

// One server process serves every test of this suite, and tables that one test creates are still
// there for the next. Each test therefore uses table names of its own; reusing a name would make
// CREATE TABLE fail or mix rows into another test's counts.
class ClickHouseClientTest : public ::testing::Test {
 protected:
  // The server's zone is deliberately not UTC: 1709251200 is midnight UTC on 2024-03-01 but 01:00
  // in Berlin, so a mix-up between UTC and the server's zone changes the expected values below.
  static void SetUpTestSuite() { server_ = new testutil::ClickHouseServer("Europe/Berlin"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start gives
  // one clear failure a test and no dereference of a useless handle.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // Only the address is set. Everything else keeps its default, and several tests depend on that,
  // such as the ten open and five idle connections they expect from the pool.
  static Options Opts() {
    Options o;
    o.addr = server_->addr();
    return o;
  }
  // Each call makes a separate handle with its own pool, so the counters in Stats() start from
  // zero in every test although the server is shared.
  static std::shared_ptr<Conn> Open(Options o = Opts()) {
    auto c = Conn::Open(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  static std::string Client(std::string_view sql) { return server_->Client(sql); }

  // Static because gtest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static testutil::ClickHouseServer* server_;
};
testutil::ClickHouseServer* ClickHouseClientTest::server_ = nullptr;

TEST_F(ClickHouseClientTest, HandshakeReportsTheServer) {
  auto conn = Open();
  // Opening contacts nobody.
  EXPECT_EQ(conn->Stats().dialled, 0u);
  // This is the first call that needs a connection. It dials one, learns the server's details from
  // it and puts it back, which the pool counts below confirm.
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
  // The open count includes idle connections: the 1 here and the 1 above are the same connection.
  EXPECT_EQ(s.open, 1);

  // A host name is resolved (without blocking the thread); "localhost" is the default.
  Options by_name = Opts();
  by_name.addr = "localhost:" + std::to_string(server_->tcp_port());
  // Exec yields an error object that converts to true when it holds an error, so EXPECT_FALSE is
  // how this file asserts success.
  EXPECT_FALSE(Await(Open(by_name)->Exec("SELECT 1")));
}

TEST_F(ClickHouseClientTest, ReadsEveryTypeTheServerMakes) {
  auto conn = Open();
  // Backslashes pass through two parsers. The C++ literal turns the text into 'a\0b\\c\'d', and
  // the server's own unescaping then makes the seven bytes a, NUL, b, backslash, c, quote, d.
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
  // The small integer types are read into wider variables of the same signedness, for example
  // UInt8 into uint64_t and Int8 into int32_t, so this one Scan covers widening as well as the
  // exact matches.
  uint64_t u8, u16, u64;
  uint32_t u32;
  int32_t i8, i16, i32;
  int64_t i64;
  double f32, f64;
  std::string s, fs3, vin, lc, e;
  Instant date, dt, dt_tokyo;
  std::optional<uint64_t> null_u32, five;
  // bare_null takes the untyped NULL at the end of the select list, a column whose type is not a
  // string type at all; an optional string still accepts it.
  std::optional<std::string> null_s, some_s, bare_null;
  std::optional<Instant> some_dt, null_dt;
  std::optional<int64_t> minus5;
  std::optional<double> two5;
  // Targets are matched to columns by position, so this list must follow the select list: 27
  // expressions, 27 pointers. Adding a column means adding a target in the same place.
  const errors::Error err = rows->Scan(
      {&u8,   &u16,    &u32,    &u64, &i8,      &i16,     &i32,    &i64,      &f32,
       &f64,  &s,      &fs3,    &vin, &lc,      &date,    &dt,     &dt_tokyo, &null_u32,
       &five, &null_s, &some_s, &e,   &some_dt, &null_dt, &minus5, &two5,     &bare_null});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u8, 255u);
  EXPECT_EQ(u16, 65535u);
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(i32, -3);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  // 0.25 and 1.5 are exact in binary, in Float32 too, so plain equality is enough here.
  EXPECT_EQ(f32, 0.25);
  EXPECT_EQ(f64, 1.5);
  // The explicit length of 7 is needed because the text contains a NUL; built from the bare
  // literal, the string would stop after the "a".
  EXPECT_EQ(s, std::string("a\0b\\c'd", 7));
  EXPECT_EQ(fs3, std::string("de\0", 3));  // padding as the server sends it
  EXPECT_EQ(vin, "1HGCM82633A004352");
  EXPECT_EQ(lc, "x");
  EXPECT_EQ(e, "b");
  // A Date is midnight in the server's zone; instants carry the column's zone, else the server's.
  EXPECT_EQ(timeutil::FormatRFC3339(date), "2024-03-01T00:00:00+01:00");
  // Midnight in Berlin on that day is 23:00 UTC on 2024-02-29, so a date taken as UTC midnight
  // would already have failed the check above.
  EXPECT_EQ(date.zone.name, "Europe/Berlin");
  EXPECT_EQ(dt.UnixSeconds(), 1709251200);
  EXPECT_EQ(dt.zone.name, "Europe/Berlin");
  EXPECT_EQ(timeutil::FormatRFC3339(dt_tokyo), "2024-03-01T09:00:00+09:00");
  EXPECT_EQ(dt_tokyo.zone.name, "Asia/Tokyo");
  EXPECT_FALSE(null_u32.has_value());
  // Comparing an optional with a plain value is true only when it holds a value, so this also
  // proves that the column did not come back as NULL.
  EXPECT_EQ(five, 5u);
  EXPECT_FALSE(null_s.has_value());
  EXPECT_EQ(some_s, "s");
  ASSERT_TRUE(some_dt.has_value());
  EXPECT_EQ(some_dt->UnixSeconds(), 1709251200);
  EXPECT_FALSE(null_dt.has_value());
  EXPECT_EQ(minus5, -5);
  EXPECT_EQ(two5, 2.5);
  EXPECT_FALSE(bare_null.has_value());
  // Indexes are zero-based: 13 is the fourteenth expression, toLowCardinality('x'), and 16 is the
  // DateTime with a zone. The type text keeps the wrapper and the zone argument.
  EXPECT_EQ(rows->ColumnTypes()[13], "LowCardinality(String)");
  EXPECT_EQ(rows->ColumnTypes()[16], "DateTime('Asia/Tokyo')");
  // The select gives exactly one row. Next returning false leaves open whether the stream ended or
  // broke, so Err is checked right after it.
  EXPECT_FALSE(Await(rows->Next()));
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
}

TEST_F(ClickHouseClientTest, ReadsLowCardinalityColumnsOfATable) {
  // The three rows are chosen for dictionary-coded columns: a repeated value ('x' twice), a NULL
  // next to an empty string in the nullable column, and fixed strings shorter than and equal to
  // their width.
  Client(
      "CREATE TABLE lc_t (id UInt32, s LowCardinality(String), n LowCardinality(Nullable(String)),"
      " f LowCardinality(FixedString(5))) ENGINE = MergeTree ORDER BY id;\n"
      "INSERT INTO lc_t VALUES (1, 'x', NULL, 'ab'), (2, 'y', 'p', 'abcde'), (3, 'x', '', 'ab')\n");
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT s, n, f FROM lc_t ORDER BY id"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> got;
  while (Await(rows->Next())) {
    // Fresh variables for each row keep a value left from the previous row from hiding a target
    // that Scan did not fill.
    std::string s, f;
    std::optional<std::string> n;
    ASSERT_FALSE(rows->Scan({&s, &n, &f}));
    // Values of n are put in quotes and NULL is not, so the empty string of row 3 shows as '' and
    // cannot be confused with the NULL of row 1.
    got.push_back(absl::StrCat(s, "|", n ? "'" + *n + "'" : "NULL", "|", f));
  }
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  // The server pads FixedString(5) with zero bytes and the client hands the padding on, so "ab"
  // comes back as five bytes, the last three of them NUL.
  EXPECT_EQ(got, (std::vector<std::string>{"x|NULL|ab" + std::string(3, '\0'), "y|'p'|abcde",
                                           "x|''|ab" + std::string(3, '\0')}));

  // 300 distinct values need two-byte keys.
  auto wide =
      Await(conn->Query("SELECT toLowCardinality(toString(number)) FROM system.numbers LIMIT 300"));
  ASSERT_TRUE(wide.has_value()) << wide.error().Text();
  int n = 0;
  while (Await(wide->Next())) {
    std::string v;
    ASSERT_FALSE(wide->Scan({&v}));
    // system.numbers counts up from 0, so row n must carry the text of n. One byte can tell only
    // 256 keys apart, and keys read at the wrong width would pick another row's text here.
    EXPECT_EQ(v, std::to_string(n++));
  }
  EXPECT_EQ(n, 300);
  EXPECT_FALSE(wide->Err());
}

// Whether a column may go into a target is decided from the two types, not from the value: a
// UInt64 holding 7 is refused for uint32_t, although 7 would fit.
TEST_F(ClickHouseClientTest, ScanConvertsOnlyWithoutLoss) {
  auto conn = Open();
  std::string s;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  int32_t i32 = 0;
  double d = 0;
  Instant t;
  // All cases share the variables above as targets, and only success or failure is compared, not
  // the value read. UInt32 into int64_t is refused even though it could lose nothing, since
  // signedness must match as well.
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
    // QueryRow returns a Row and not a result that can fail, so a failed query and a failed
    // conversion both come out of Scan.
    Row row = Await(conn->QueryRow(absl::StrCat("SELECT ", c.select)));
    const errors::Error err = row.Scan({c.target});
    EXPECT_EQ(!err, c.ok) << c.select << ": " << err.Text();
    if (err) {
      // Columns are numbered from 1 in error texts, unlike the zero-based ColumnTypes().
      EXPECT_NE(err.Text().find("clickhouse: scan column 1"), std::string::npos) << err.Text();
    }
  }
  // A row that fails to scan leaves the rest of the result readable.
  auto rows = Await(
      conn->Query("SELECT if(number = 1, NULL, toString(number)) FROM system.numbers LIMIT 3"));
  ASSERT_TRUE(rows.has_value());
  // The column is Nullable(String) and the target a plain string. Rows 0 and 2 scan, row 1 is NULL
  // and fails, and the loop still reaches the third row.
  std::vector<bool> scanned;
  while (Await(rows->Next())) scanned.push_back(!rows->Scan({&s}));
  EXPECT_EQ(scanned, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(rows->Err());
  // The target count must match the columns.
  Row two = Await(conn->QueryRow("SELECT 1, 2"));
  // The count is compared before any conversion: two columns into one target is an error, not a
  // partial scan.
  EXPECT_EQ(two.Scan({&u64}).Text(), "clickhouse: scan of 2 columns into 1 targets");
}

TEST_F(ClickHouseClientTest, EmptyResultsAndNoRows) {
  Client("CREATE TABLE empty_t (vin String, ts DateTime) ENGINE = Memory");
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT vin, ts FROM empty_t"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Names and types are available although no row follows, so a caller can describe an empty
  // result.
  EXPECT_EQ(rows->ColumnNames(), (std::vector<std::string>{"vin", "ts"}));
  EXPECT_EQ(rows->ColumnTypes(), (std::vector<std::string>{"String", "DateTime"}));
  EXPECT_FALSE(Await(rows->Next()));
  EXPECT_FALSE(rows->Err());
  std::string vin;
  EXPECT_TRUE(rows->Scan({&vin}));  // no current row

  std::vector<Param> args{std::string("nobody")};
  // With no row to return, QueryRow reports the condition through Scan, as the ErrNoRows value
  // that callers test with Is and not by comparing text.
  Row none = Await(conn->QueryRow("SELECT vin FROM empty_t WHERE vin = ?", std::move(args)));
  const errors::Error err = none.Scan({&vin});
  EXPECT_TRUE(err.Is(ErrNoRows()));
  EXPECT_EQ(err.Text(), "sql: no rows in result set");
  // Both statements ended cleanly, so one connection served them and is idle again.
  EXPECT_EQ(conn->Stats().dialled, 1u);
  EXPECT_EQ(conn->Stats().idle, 1);
}

// The totals row comes after the last block and holds the aggregates over every group,
// those the LIMIT leaves out included; a query without one has none.
TEST_F(ClickHouseClientTest, TotalsRowOfAGroupedQuery) {
  auto conn = Open();
  auto rows = Await(
      conn->Query("SELECT number % 1000 AS k, sum(number) AS s, uniqExact(k) FROM numbers(200000) "
                  "GROUP BY k WITH TOTALS ORDER BY s DESC LIMIT 2"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  uint64_t k = 0, sum = 0, groups = 0;
  // Totals arrive only after the last block, so asking while rows are still unread is an error and
  // the same call succeeds once CountRows has read to the end.
  EXPECT_TRUE(rows->ScanTotals({&k, &sum, &groups}));  // not before the end
  EXPECT_EQ(CountRows(*rows), 2u);
  ASSERT_FALSE(rows->ScanTotals({&k, &sum, &groups})) << rows->Err().Text();
  // The totals cover all 1000 groups and not just the two that LIMIT lets through: the sum of 0 to
  // 199999 is 19999900000. The ull suffix matters, since the product before the division does not
  // fit a 32-bit int.
  EXPECT_EQ(sum, 199999ull * 200000 / 2);
  EXPECT_EQ(groups, 1000u);
  EXPECT_TRUE(rows->ScanTotals({&k, &sum}));  // the count must match

  auto plain = Await(conn->Query("SELECT number FROM numbers(3)"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(CountRows(*plain), 3u);
  // A query without WITH TOTALS gives the same ErrNoRows as an empty QueryRow, not an error of
  // another kind.
  EXPECT_TRUE(plain->ScanTotals({&k}).Is(ErrNoRows()));
  // Both results were read to the end, so the second query could take over the connection of the
  // first.
  EXPECT_EQ(conn->Stats().dialled, 1u);
}

TEST_F(ClickHouseClientTest, AMillionRowsOverManyBlocks) {
  auto conn = Open();
  auto rows =
      Await(conn->Query("SELECT number, toString(number), toDateTime(1709251200 + number) FROM "
                        "system.numbers LIMIT 1000000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  uint64_t count = 0, sum = 0, n = 0;
  std::string text;
  Instant t;
  bool consistent = true;
  // The scan loop lives in one coroutine, because an Await for each of a million rows would cost a
  // hand-over between threads every time.
  Await([&]() -> coro::Task<void> {
    while (co_await rows->Next()) {
      if (rows->Scan({&n, &text, &t})) {
        consistent = false;
        break;
      }
      // The flag is sticky: once one row is wrong it stays false. One check after the loop
      // replaces a million expectations.
      consistent =
          consistent && text == std::to_string(n) && t.UnixSeconds() == 1709251200 + int64_t(n);
      ++count;
      sum += n;
    }
  }());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(count, 1000000u);
  // The sum of 0 to 999999 is 999999 * 1000000 / 2 = 499999500000. Together with the count it
  // catches rows that are dropped, repeated or swapped for others.
  EXPECT_EQ(sum, 499999500000u);
  EXPECT_EQ(conn->Stats().idle, 1);
}

TEST_F(ClickHouseClientTest, BatchInsertOfAHundredThousandCostSamples) {
  Client(
      "CREATE TABLE samples (vin String, timestamp DateTime, cpu_cores Float64, memory_gb Float64,"
      " cloud_cost_usd Float64, onprem_cost_usd Float64, pod_count UInt32)"
      " ENGINE = MergeTree() ORDER BY (vin, timestamp)");
  auto conn = Open();
  auto batch = Await(conn->PrepareBatch("INSERT INTO samples"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  // The statement names no columns, so this list comes from the table itself, in its declared
  // order. The values passed to Append below have to follow that order.
  EXPECT_EQ(batch->ColumnNames(),
            (std::vector<std::string>{"vin", "timestamp", "cpu_cores", "memory_gb",
                                      "cloud_cost_usd", "onprem_cost_usd", "pod_count"}));
  batch->Reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // A fraction of a second is dropped; the VINs include a quote, a backslash and a NUL.
    const Instant ts{absl::FromUnixSeconds(1709251200 + i % 1000) + absl::Milliseconds(900),
                     timeutil::LocalZone()};
    std::string vin = absl::StrCat("VIN", i % 1000);
    // The literal holds ten bytes: O'Brien is seven, then a backslash, a NUL and an x. The length
    // is given because of the NUL. It applies to one i in every thousand, so 100 of the 100000
    // rows carry this value.
    if (i % 1000 == 7) vin = std::string("O'Brien\\\0x", 10);
    ASSERT_FALSE(batch->Append({vin, ts, 0.25 * (i % 4), 0.5, i * 0.001, 0.125, uint32_t(1)}));
  }
  EXPECT_EQ(batch->Rows(), 100000u);
  const errors::Error sent = Await(batch->Send());
  ASSERT_FALSE(sent) << sent.Text();
  // The expected numbers follow from the loop. 0.25 * (0+1+2+3) is 1.5 for every four rows, which
  // makes 37500 over 25000 groups of four. The latest timestamp is 1709251200 + 999 = 1709252199;
  // rounding the extra 900 ms up would give 1709252200.
  EXPECT_EQ(Client("SELECT count(), sum(pod_count), sum(cpu_cores), uniqExact(vin), min(timestamp),"
                   " max(toUInt32(timestamp)) FROM samples"),
            "100000\t100000\t37500\t1000\t2024-03-01 01:00:00\t1709252199\n");
  // The costs i * 0.001 add up to 4999950, but only roughly in floating point, hence the rounding
  // to three places.
  EXPECT_EQ(Client("SELECT round(sum(cloud_cost_usd), 3) FROM samples"), "4999950\n");
  // After the C++ and SQL unescaping, the condition is the same ten bytes as above, and hex()
  // shows them without any further escaping: 5C is the backslash and 00 the NUL.
  EXPECT_EQ(Client("SELECT count(), hex(any(vin)) FROM samples WHERE vin = 'O\\'Brien\\\\\\0x'"),
            "100\t4F27427269656E5C0078\n");
  // The connection went back to the pool.
  EXPECT_EQ(conn->Stats().idle, 1);
}

// Rows that have arrived are walked without a suspension; Next reads the next block.
TEST_F(ClickHouseClientTest, BufferedRowsNeedOneReadABlock) {
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT number FROM system.numbers LIMIT 300000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  uint64_t count = 0, n = 0, reads = 0;
  bool in_order = true;
  Await([&]() -> coro::Task<void> {
    // Next reads a block when it has to and lands on its first row. The inner loop is therefore a
    // do-while: testing NextBuffered first would skip that row.
    while (co_await rows->Next()) {
      ++reads;
      do {
        // Comparing n with the running count checks order and completeness across block borders,
        // where a row would most easily be lost or repeated.
        if (rows->Scan({&n}) || n != count) in_order = false;
        ++count;
      } while (rows->NextBuffered());
    }
  }());
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_TRUE(in_order);
  // Four full blocks hold 262144 rows and a fifth brings the remaining 37856.
  EXPECT_EQ(count, 300000u);
  // 65,536 rows a block by default: five blocks, so five reads (not one a row).
  EXPECT_EQ(reads, 5u);
  // Past the end there is nothing buffered, so the call keeps returning false and does not step
  // onto an old row.
  EXPECT_FALSE(rows->NextBuffered());
  EXPECT_EQ(conn->Stats().idle, 1);
}

// One INSERT carrying its rows in several blocks: the batch holds one block at a time and
// every row is stored once the INSERT ends.
TEST_F(ClickHouseClientTest, AnInsertSentInSeveralBlocks) {
  Client("CREATE TABLE blocks (n UInt64, s String) ENGINE = MergeTree() ORDER BY n");
  auto conn = Open();
  auto batch = Await(conn->PrepareBatch("INSERT INTO blocks"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  batch->Reserve(1000);
  for (uint64_t i = 0; i < 2500; ++i) {
    ASSERT_FALSE(batch->Append({i, std::to_string(i)}));
    // Blocks go out at 1000 and 2000 rows. SendBlock empties the batch, so its memory stays
    // bounded by one block however long the INSERT is, and the last 500 rows are left waiting
    // after the loop.
    if (batch->Rows() == 1000) {
      const errors::Error e = Await(batch->SendBlock());
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(batch->Rows(), 0u);
    }
  }
  EXPECT_EQ(batch->RowsSent(), 2000u);
  EXPECT_EQ(batch->Rows(), 500u);
  EXPECT_FALSE(Await(batch->SendBlock()));  // 500 more
  EXPECT_FALSE(Await(batch->SendBlock()));  // none waits: nothing is sent
  EXPECT_EQ(batch->RowsSent(), 2500u);
  // All rows have been sent by now, yet Send is still required: it ends the INSERT and brings back
  // the server's verdict.
  const errors::Error sent = Await(batch->Send());
  ASSERT_FALSE(sent) << sent.Text();
  // The values 0 to 2499 add up to 2499 * 2500 / 2 = 3123750, and countIf checks that each text
  // still sits beside its own number.
  EXPECT_EQ(Client("SELECT count(), uniqExact(n), sum(n), countIf(s = toString(n)) FROM blocks"),
            "2500\t2500\t3123750\t2500\n");
  EXPECT_EQ(conn->Stats().idle, 1);
  // A batch is used up by Send: even an empty SendBlock, which was fine before, is now an error.
  EXPECT_TRUE(Await(batch->SendBlock()));  // sent already
}

// A block the server rejects fails the insert, whether the client learns it while sending
// later blocks or at the end; the connection is not reused.
TEST_F(ClickHouseClientTest, ARejectedBlockFailsTheInsert) {
  // The view is evaluated for the rows that an INSERT adds to guarded, and throwIf raises an
  // exception when n is 1500. With blocks of 1000 rows, that value travels in the second block.
  Client(
      "CREATE TABLE guarded (n UInt64) ENGINE = MergeTree() ORDER BY n;"
      "CREATE MATERIALIZED VIEW guard ENGINE = Memory AS SELECT throwIf(n = 1500) AS t FROM "
      "guarded");
  auto conn = Open();
  auto batch = Await(conn->PrepareBatch("INSERT INTO guarded"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  errors::Error err;
  // Up to 200 blocks are offered, but the loop stops at the first error. The server may answer
  // while the client is still sending, so how many blocks go out is a matter of timing.
  for (uint64_t i = 0; i < 200000 && !err; ++i) {
    ASSERT_FALSE(batch->Append({i}));
    if (batch->Rows() == 1000) err = Await(batch->SendBlock());
  }
  // If every SendBlock went through, the rejection surfaces here. Calling Send after an error
  // would replace the server's code with the message for an unusable batch.
  if (!err) err = Await(batch->Send());
  ASSERT_TRUE(err);
  EXPECT_EQ(ServerErrorCode(err), 395) << err.Text();
  // The close is awaited and not read off at once, because it need not have finished when the
  // error reaches the test.
  EXPECT_TRUE(Eventually([&] { return conn->Stats().open == 0; }));
}

// Settings travel with the statement: an unknown one fails it, known ones take effect.
TEST_F(ClickHouseClientTest, SettingsOfOneInsert) {
  Client("CREATE TABLE set_t (n UInt64) ENGINE = MergeTree() ORDER BY n");
  auto conn = Open();
  std::vector<Setting> unknown{{"no_such_setting", 1}};
  // The refusal comes back from PrepareBatch itself, before any row could be appended.
  auto refused = Await(conn->PrepareBatch("INSERT INTO set_t", std::move(unknown)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ServerErrorCode(refused.error()), 115) << refused.error().Text();

  // Known settings are taken, and only for their statement: the next one on the same
  // connection sees the default again.
  std::vector<Setting> known{{"insert_distributed_sync", 1}, {"max_insert_block_size", 10}};
  auto batch = Await(conn->PrepareBatch("INSERT INTO set_t", std::move(known)));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  for (uint64_t i = 0; i < 100; ++i) ASSERT_FALSE(batch->Append({i}));
  ASSERT_FALSE(Await(batch->Send()));
  EXPECT_EQ(Client("SELECT count(), sum(n) FROM set_t"), "100\t4950\n");
  auto row = Await(
      conn->QueryRow("SELECT value FROM system.settings WHERE name = 'max_insert_block_size'"));
  std::string value;
  ASSERT_FALSE(row.Scan({&value}));
  // The default is back although the previous INSERT set 10, so a setting does not stick to a
  // pooled connection and leak into the next statement.
  EXPECT_EQ(value, "1048576");

  // A statement's settings bound that statement: an INSERT ... SELECT that may read ten rows
  // fails on a hundred, and the same statement without them runs.
  const std::string insert = "INSERT INTO set_t SELECT n FROM set_t";
  std::vector<Setting> bounded{{"max_rows_to_read", 10}};
  // The table holds 100 rows by now and the statement may read only ten, so the server stops it
  // with code 158.
  const errors::Error over = Await(conn->Exec({}, insert, {}, std::move(bounded)));
  EXPECT_EQ(ServerErrorCode(over), 158) << over.Text();
  // The same text without the setting copies the 100 rows and makes 200. That total also shows
  // that the refused attempt had stored nothing.
  EXPECT_FALSE(Await(conn->Exec(insert)));
  EXPECT_EQ(Client("SELECT count() FROM set_t"), "200\n");
}

TEST_F(ClickHouseClientTest, WritesEveryInsertableTypeAsTheServerReadsIt) {
  Client(
      "CREATE TABLE all_types (u8 UInt8, u16 UInt16, u32 UInt32, u64 UInt64, i8 Int8, i16 Int16,"
      " i32 Int32, i64 Int64, f32 Float32, f64 Float64, s String, fs FixedString(5), d Date,"
      " dt DateTime, dtz DateTime('Asia/Tokyo'), ns Nullable(String), nu Nullable(UInt32),"
      " lc LowCardinality(String), lcn LowCardinality(Nullable(String)), e Enum8('a' = 1, 'b' = 2))"
      " ENGINE = Memory");
  auto conn = Open();
  auto batch = Await(conn->PrepareBatch("INSERT INTO all_types"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  const Instant t0 = At(1709251200);
  // The instant is 15:00 UTC on 2024-03-01, which is still 1 March in Berlin but already 2 March
  // in Tokyo. The Date column must take the day in the instant's own zone, so the expected text is
  // 2024-03-02.
  const Instant tokyo_day{absl::FromUnixSeconds(1709305200),
                          *timeutil::NamedZone("Asia/Tokyo")};  // 03-02 00:00 JST
  // Several values are of a wider type than their column, such as a uint64_t of 65535 for UInt16.
  // Append accepts them because the value fits, where Scan decides by type. An empty optional
  // string stands for NULL in any nullable column, here the Nullable(UInt32) as well.
  ASSERT_FALSE(batch->Append({uint32_t{255},
                              uint64_t{65535},
                              int64_t{4000000000},
                              ~uint64_t{0},
                              int32_t{-128},
                              int64_t{-32768},
                              int32_t{-3},
                              std::numeric_limits<int64_t>::min(),
                              0.25,
                              -0.0,
                              std::string("a\tb"),
                              std::string("de"),
                              tokyo_day,
                              t0,
                              t0,
                              std::optional<std::string>(),
                              std::optional<std::string>(),
                              std::string("x"),
                              std::optional<std::string>(),
                              std::string("b")}));
  // This row holds upper limits: 127, 32767 and 2147483647 for the signed types and 4294967295 for
  // DateTime. The enum is given by its number, 1 for 'a', where the other rows use its name. Day 0
  // of a Date is printed by this server as 0000-00-00.
  ASSERT_FALSE(batch->Append({uint32_t{0},
                              uint32_t{0},
                              uint32_t{0},
                              uint64_t{0},
                              int32_t{127},
                              int32_t{32767},
                              int32_t{2147483647},
                              int64_t{9},
                              1e10,
                              1.5,
                              std::string(""),
                              std::string("abcde"),
                              At(0),
                              At(4294967295),
                              At(4291747200),
                              std::optional<std::string>("v"),
                              uint32_t{7},
                              std::string("x"),
                              std::string(""),
                              int32_t{1}}));
  // Plain strings go into nullable columns here without an optional around them, and "z" is padded
  // with four zero bytes to fill FixedString(5).
  ASSERT_FALSE(batch->Append({uint32_t{1},
                              uint32_t{2},
                              uint32_t{3},
                              uint64_t{4},
                              int32_t{5},
                              int32_t{6},
                              int32_t{7},
                              int64_t{8},
                              9.5,
                              10.5,
                              std::string("q'\\"),
                              std::string("z"),
                              At(86400),
                              At(1),
                              At(2),
                              std::string("w"),
                              std::optional<std::string>(),
                              std::string("y"),
                              std::optional<std::string>("p"),
                              std::string("a")}));
  // The rows come back ordered by u8 as 0, 1, 255, so the row appended first is the last one in
  // the expected text.
  ASSERT_FALSE(Await(batch->Send()));
  // (DateTime as a number: 18.16 prints instants from 2106-02-07 on wrongly.)
  EXPECT_EQ(
      Client(
          "SELECT u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, s, fs, d, toUInt32(dt), dtz, ns,"
          " nu, lc, lcn, e FROM all_types ORDER BY u8 FORMAT TabSeparated"),
      "0\t0\t0\t0\t127\t32767\t2147483647\t9\t10000000000\t1.5\t\tabcde\t0000-00-00\t4294967295\t"
      "2106-01-01 09:00:00\tv\t7\tx\t\ta\n"
      "1\t2\t3\t4\t5\t6\t7\t8\t9.5\t10.5\tq\\'\\\\\tz\\0\\0\\0\\0\t1970-01-02\t1\t"
      "1970-01-01 09:00:02\tw\t\\N\ty\tp\ta\n"
      "255\t65535\t4000000000\t18446744073709551615\t-128\t-32768\t-3\t-9223372036854775808\t0."
      "25\t-0\t"
      "a\\tb\tde\\0\\0\\0\t2024-03-02\t1709251200\t2024-03-01 09:00:00\t\\N\t\\N\tx\t\\N\tb\n");
}

TEST_F(ClickHouseClientTest, BatchStatementForms) {
  Client("CREATE TABLE forms (a UInt32, b String DEFAULT 'dflt', c Float64) ENGINE = Memory");
  auto conn = Open();
  // The accepted variations are lower-case keywords, a database prefix, a column list, and a
  // trailing FORMAT or VALUES with a semicolon. The column list, when there is one, sets the
  // order: (c, a) stays c before a.
  const struct {
    const char* statement;
    std::vector<std::string> columns;
  } cases[] = {
      {"INSERT INTO forms", {"a", "b", "c"}},
      {"insert into forms FORMAT Native", {"a", "b", "c"}},
      {"INSERT INTO default.forms (c, a) VALUES ;", {"c", "a"}},
  };
  for (const auto& c : cases) {
    auto batch = Await(conn->PrepareBatch(c.statement));
    ASSERT_TRUE(batch.has_value()) << c.statement << ": " << batch.error().Text();
    EXPECT_EQ(batch->ColumnNames(), c.columns) << c.statement;
    std::vector<Value> row;
    // The row is built by column name, so its values follow whatever order the batch reports, and
    // b is left out when the statement leaves it out.
    for (const auto& name : c.columns) {
      if (name == "a") row.emplace_back(uint32_t{1});
      if (name == "b") row.emplace_back(std::string("given"));
      if (name == "c") row.emplace_back(2.5);
    }
    ASSERT_FALSE(batch->Append(row)) << c.statement;
    ASSERT_FALSE(Await(batch->Send())) << c.statement;
  }
  // The third form never mentions b, so the server fills in the default 'dflt', which sorts before
  // the two rows with 'given'.
  EXPECT_EQ(Client("SELECT a, b, c FROM forms ORDER BY b"),
            "1\tdflt\t2.5\n1\tgiven\t2.5\n1\tgiven\t2.5\n");

  // Here the client refuses the text itself, so the error carries no server code, unlike the
  // missing table below.
  auto bad = Await(conn->PrepareBatch("SELECT 1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "clickhouse: batch statement must be INSERT INTO table [(columns)]");
  auto missing = Await(conn->PrepareBatch("INSERT INTO no_such_table"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ServerErrorCode(missing.error()), 60);
  // An empty batch inserts nothing and succeeds.
  auto empty = Await(conn->PrepareBatch("INSERT INTO forms"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(Await(empty->Send()));
  EXPECT_EQ(Client("SELECT count() FROM forms"), "3\n");
}

TEST_F(ClickHouseClientTest, AMismatchedValueAbandonsTheBatch) {
  Client(
      "CREATE TABLE strict_t (vin FixedString(17), ts DateTime, n UInt32, x Float64) ENGINE = "
      "Memory");
  auto conn = Open();
  const Instant ok_ts = At(1709251200);
  const std::string vin = "1HGCM82633A004352";
  // Each row is offered second, after one good row, which is why the texts say row 2. The limits
  // are tested just past the edge: 1 << 32 is one more than the largest UInt32, and it is one
  // second too late for a DateTime as well.
  const struct {
    const char* what;
    std::vector<Value> row;
    const char* error;
  } cases[] = {
      {"text for a number",
       {vin, ok_ts, std::string("7"), 1.0},
       "clickhouse: append row 2, column 3 (n UInt32): text does not fit UInt32"},
      {"negative for unsigned",
       {vin, ok_ts, int64_t{-1}, 1.0},
       "clickhouse: append row 2, column 3 (n UInt32): int64 value is out of range for UInt32"},
      {"too big for UInt32",
       {vin, ok_ts, uint64_t{1} << 32, 1.0},
       "clickhouse: append row 2, column 3 (n UInt32): uint64 value is out of range for UInt32"},
      {"integer for a float",
       {vin, ok_ts, uint32_t{1}, int64_t{1}},
       "clickhouse: append row 2, column 4 (x Float64): int64 does not fit Float64"},
      {"instant before 1970",
       {vin, At(-1), uint32_t{1}, 1.0},
       "clickhouse: append row 2, column 2 (ts DateTime): instant value is out of range for "
       "DateTime"},
      {"instant after 2106",
       {vin, At(int64_t{1} << 32), uint32_t{1}, 1.0},
       "clickhouse: append row 2, column 2 (ts DateTime): instant value is out of range for "
       "DateTime"},
      {"VIN too long",
       {vin + "X", ok_ts, uint32_t{1}, 1.0},
       "clickhouse: append row 2, column 1 (vin FixedString(17)): text of 18 bytes does not fit "
       "FixedString(17)"},
      {"NULL into a plain column",
       {std::optional<std::string>(), ok_ts, uint32_t{1}, 1.0},
       "clickhouse: append row 2, column 1 (vin FixedString(17)): NULL does not fit "
       "FixedString(17)"},
      {"too few values",
       {vin, ok_ts, uint32_t{1}},
       "clickhouse: append of 3 values to a batch of 4 columns"},
  };
  for (const auto& c : cases) {
    const uint64_t dialled = conn->Stats().dialled;
    auto batch = Await(conn->PrepareBatch("INSERT INTO strict_t"));
    ASSERT_TRUE(batch.has_value()) << batch.error().Text();
    // This good row must be lost along with the bad one; the count of 0 at the end depends on it.
    ASSERT_FALSE(batch->Append({vin, ok_ts, uint32_t{1}, 0.5}));
    EXPECT_EQ(batch->Append(c.row).Text(), c.error) << c.what;
    // Abandoned: its connection is closed, not pooled, and nothing more goes in.
    EXPECT_EQ(conn->Stats().open, 0) << c.what;
    // A row that would have been fine is refused now, so a caller that ignores the first error
    // cannot send a batch with a hole in it.
    EXPECT_EQ(batch->Append({vin, ok_ts, uint32_t{1}, 0.5}).Text(),
              "clickhouse: append to an abandoned batch");
    EXPECT_EQ(Await(batch->Send()).Text(), "clickhouse: send of an abandoned batch");
    // Every case dials exactly once: the connection of the case before was closed and not pooled,
    // and the failed calls on this batch opened no other.
    EXPECT_EQ(conn->Stats().dialled, dialled + 1);
  }
  // Nothing arrived from any case: an abandoned batch does not store the rows appended before the
  // mismatch.
  EXPECT_EQ(Client("SELECT count() FROM strict_t"), "0\n");
}

TEST_F(ClickHouseClientTest, ServerExceptionsCarryCodeAndMessage) {
  auto conn = Open();
  const errors::Error missing = Await(conn->Exec("SELECT * FROM nope"));
  EXPECT_EQ(missing.Text(), "code: 60, message: Table default.nope doesn't exist.");
  EXPECT_EQ(ServerErrorCode(missing), 60);
  // The code survives added context, so callers can branch on it after the error has been wrapped.
  EXPECT_EQ(ServerErrorCode(errors::Wrap(missing, "failed to query active VINs")), 60);
  // The code is not parsed out of the text: an ordinary error whose message happens to start with
  // "code:" has none.
  EXPECT_EQ(ServerErrorCode(errors::New("code: nothing")), std::nullopt);

  // After a syntax error 18.16 leaves the client's empty block unread; the connection is
  // closed, and the next statement gets a fresh one.
  const errors::Error syntax = Await(conn->Exec("SELEC 1"));
  EXPECT_EQ(ServerErrorCode(syntax), 62);
  EXPECT_TRUE(syntax.Text().starts_with("code: 62, message: Syntax error: failed at position 1"))
      << syntax.Text();
  EXPECT_EQ(conn->Stats().open, 0);
  // The pool is empty at this point, so this statement has to dial, and it shows that the earlier
  // error did not stick to the handle.
  Row one = Await(conn->QueryRow("SELECT 1"));
  uint64_t v = 0;
  EXPECT_FALSE(one.Scan({&v}));
  EXPECT_EQ(v, 1u);

  auto q = Await(conn->Query("SELECT nosuchfunction(1)"));
  // An error raised before any data comes back from Query itself. The next case differs: its error
  // arrives after rows, so Query succeeds and Err reports it.
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(ServerErrorCode(q.error()), 46);

  // An exception in the middle of a result ends the stream with it.
  auto rows =
      Await(conn->Query("SELECT throwIf(number = 150000) FROM system.numbers LIMIT 300000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const uint64_t count = CountRows(*rows);
  // With 65536 rows a block, number 150000 falls in the third one, so the blocks before it have
  // been delivered when the exception arrives.
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, 300000u);
  EXPECT_EQ(ServerErrorCode(rows->Err()), 395) << rows->Err().Text();
  Row after = Await(conn->QueryRow("SELECT 2"));
  EXPECT_FALSE(after.Scan({&v}));
  EXPECT_EQ(v, 2u);
}

TEST_F(ClickHouseClientTest, HandshakeFailuresKeepThePasswordOut) {
  Options o = Opts();
  o.password = "s3cret-pw";
  auto conn = Open(o);
  const errors::Error wrong = Await(conn->Exec("SELECT 1"));
  EXPECT_EQ(ServerErrorCode(wrong), 193) << wrong.Text();
  EXPECT_EQ(wrong.Text().find("s3cret-pw"), std::string::npos) << wrong.Text();
  EXPECT_EQ(conn->Stats().open, 0);

  o = Opts();
  o.database = "nodb";
  // The temporary handle lives to the end of this statement, which covers the whole Await.
  const errors::Error nodb = Await(Open(o)->Exec("SELECT 1"));
  EXPECT_EQ(ServerErrorCode(nodb), 81) << nodb.Text();

  // Opening never fails on the address; the first statement does.
  const struct {
    // The first four addresses fail while being parsed: a port that is no number, a space, an IPv6
    // address without brackets and port 0. The fifth gets as far as the network and is refused.
    // The last uses the .invalid domain, which is reserved so that it does not resolve.
    std::string addr;
    const char* text;
  } dials[] = {
      {"localhost:notaport", "clickhouse: dial localhost:notaport: address is not host:port"},
      {"localhost: 9000", "clickhouse: dial localhost: 9000: address is not host:port"},
      {"::1:9000", "clickhouse: dial ::1:9000: address is not host:port"},
      {"localhost:0", "clickhouse: dial localhost:0: address is not host:port"},
      {"127.0.0.1:1", "clickhouse: dial 127.0.0.1:1: Connection refused"},
      {"no-such-host.invalid:9000", "clickhouse: dial no-such-host.invalid:9000: "},
  };
  for (const auto& d : dials) {
    o = Opts();
    o.addr = d.addr;
    auto c = Conn::Open(o);
    ASSERT_TRUE(c.has_value());
    const errors::Error e = Await((*c)->Exec("SELECT 1"));
    // Only the beginning is compared, because the resolver's own wording for an unknown host
    // differs from system to system.
    EXPECT_TRUE(e.Text().starts_with(d.text)) << e.Text();
    // A failed dial must give its slot back. If it did not, repeated failures would use up the
    // pool.
    EXPECT_EQ((*c)->Stats().open, 0);
  }
}

TEST_F(ClickHouseClientTest, RenderedInstantsMeanTheSameInstantToTheServer) {
  auto conn = Open();
  const timeutil::Zone berlin = *timeutil::NamedZone("Europe/Berlin");
  const timeutil::Zone tokyo = *timeutil::NamedZone("Asia/Tokyo");
  const timeutil::Zone ny = *timeutil::NamedZone("America/New_York");
  const timeutil::Zone local{absl::FixedTimeZone(3600), timeutil::ZoneKind::kLocal, ""};
  // The offset is -12600 seconds, or -03:30, so an offset that is not a whole number of hours is
  // covered too.
  const timeutil::Zone fixed = timeutil::FixedZone(-(3 * 3600 + 1800));
  // want is the number of seconds the server sees, which equals the input inside the DateTime
  // range. Outside it the value is clamped: -1 and -100000 become 0, and 1 << 40 becomes
  // 4294967295. 1729989000 and 1729992600 both read 02:30 on a Berlin clock, an hour apart, so a
  // bare local time could not tell them apart.
  const struct {
    int64_t unix_seconds;
    timeutil::Zone zone;
    int64_t want;
  } cases[] = {
      {1709251200, berlin, 1709251200},
      {1709251200, tokyo, 1709251200},
      {1709251200, ny, 1709251200},
      {1709251200, timeutil::UTCZone(), 1709251200},
      {1709251200, local, 1709251200},
      {1709251200, fixed, 1709251200},
      {1729989000, berlin, 1729989000},
      {1729992600, berlin, 1729992600},  // the repeated 02:30
      {1711846800, berlin, 1711846800},  // right after the skipped hour
      {0, berlin, 0},
      {0, tokyo, 0},
      {0, ny, 0},
      {0, timeutil::UTCZone(), 0},
      {0, local, 0},
      {5000, local, 5000},
      {5000, berlin, 5000},
      {10000, fixed, 10000},
      {-100000, ny, 0},
      {-1, local, 0},
      {4291743599, berlin, 4291743599},  // 2105-12-31 23:59:59 in Berlin
      {4291747200, berlin, 4291747200},  // 2106-01-01 01:00:00 in Berlin
      {4294967295, tokyo, 4294967295},
      {int64_t{1} << 40, berlin, 4294967295},
      {int64_t{1} << 40, local, 4294967295},
  };
  for (const auto& c : cases) {
    std::vector<Param> args{Instant{absl::FromUnixSeconds(c.unix_seconds), c.zone}};
    // The parameter is copied before args is moved into the query, so that the rendered text can
    // be shown when a case fails.
    const Param shown[] = {args[0]};
    const std::string text = RenderQuery("?", shown, "Europe/Berlin").value();
    // toUInt32 makes the server state the instant it understood as a number, which keeps the
    // client's own DateTime decoding out of the comparison.
    Row row = Await(conn->QueryRow("SELECT toUInt32(?)", std::move(args)));
    uint64_t got = 0;
    const errors::Error err = row.Scan({&got});
    ASSERT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(int64_t(got), c.want) << c.unix_seconds << " " << c.zone.name << " as " << text;
  }
  // Text parameters reach the server exactly.
  for (const std::string& v : {std::string("O'Brien"), std::string("back\\slash\\'"),
                               std::string("a\0b", 3), std::string("?"), std::string("\xff\xfe")}) {
    std::vector<Param> args{v};
    // The same value fills both placeholders, each of which needs its own parameter. When the
    // value is itself "?", it has to come back as text and not be taken for a further placeholder.
    Row row = Await(conn->QueryRow("SELECT ?, length(?)", {args[0], args[0]}));
    std::string got;
    uint64_t len = 0;
    ASSERT_FALSE(row.Scan({&got, &len}));
    EXPECT_EQ(got, v);
    // length() counts bytes, so the NUL and the two bytes that are not valid UTF-8 are checked for
    // being neither cut off nor re-encoded.
    EXPECT_EQ(len, v.size());
  }
}

TEST_F(ClickHouseClientTest, AbandonedResultsCloseTheirConnection) {
  auto conn = Open();
  auto rows = Await(conn->Query("SELECT number FROM system.numbers LIMIT 1000000"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(Await(rows->Next()));
  EXPECT_EQ(conn->Stats().open, 1);
  // Most of the million rows are still on their way. A connection in that state cannot serve
  // another statement, so Close drops it and does not pool it.
  rows->Close();
  EXPECT_EQ(conn->Stats().open, 0);
  EXPECT_EQ(conn->Stats().idle, 0);
  EXPECT_FALSE(Await(rows->Next()));

  // QueryRow reads the rest itself: its connection goes back to the pool.
  Row first = Await(conn->QueryRow("SELECT number FROM system.numbers LIMIT 200000"));
  // 99 is a marker: the expected value is 0, so a Scan that wrote nothing would be noticed.
  uint64_t n = 99;
  EXPECT_FALSE(first.Scan({&n}));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(conn->Stats().idle, 1);
  // An error after the first row still reaches the caller.
  Row late =
      Await(conn->QueryRow("SELECT throwIf(number = 100000) FROM system.numbers LIMIT 200000"));
  // Number 100000 lies in the second block, long after the first row was received. Because
  // QueryRow reads to the end, the caller gets the failure and not a first row that looks good.
  EXPECT_EQ(ServerErrorCode(late.Scan({&n})), 395);
}

TEST_F(ClickHouseClientTest, ReadTimeoutAndLifetime) {
  Options o = Opts();
  o.read_timeout = absl::Milliseconds(300);
  auto conn = Open(o);
  // The server stays silent for two seconds against a limit of 300 ms. The late reply would still
  // arrive on this connection, so it has to be closed.
  const errors::Error slow = Await(conn->Exec("SELECT sleep(2)"));
  EXPECT_TRUE(slow.Text().starts_with("clickhouse: read timeout: no reply from ")) << slow.Text();
  EXPECT_EQ(conn->Stats().open, 0);

  o = Opts();
  o.conn_max_lifetime = absl::ZeroDuration();
  auto young = Open(o);
  // With a lifetime of zero each connection is already too old when its statement ends. Three
  // statements therefore dial three times, and all three connections count as expired.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Await(young->Exec("SELECT 1")));
  const PoolStats s = young->Stats();
  EXPECT_EQ(s.dialled, 3u);
  EXPECT_EQ(s.expired_closed, 3u);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.open, 0);
}

// Holds `n` connections with batches that are prepared and not yet sent.
std::vector<Batch> HoldConnections(Conn& conn, int n, const std::string& table = "held_t") {
  std::vector<Batch> held;
  for (int i = 0; i < n; ++i) {
    // A prepared batch has an INSERT open on its connection and keeps that connection until Send
    // or Abort. Holding the batches is thus how a test occupies slots of the pool.
    auto b = Await(conn.PrepareBatch("INSERT INTO " + table));
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    if (b) held.push_back(std::move(*b));
  }
  return held;
}

TEST_F(ClickHouseClientTest, PoolLimitsOpenAndIdleConnections) {
  Client("CREATE TABLE held_t (x UInt32) ENGINE = Memory");
  Options o = Opts();
  o.slot_timeout = absl::Milliseconds(200);
  auto conn = Open(o);
  // Ten is the default limit on open connections, so this handle is now full.
  std::vector<Batch> held = HoldConnections(*conn, 10);
  ASSERT_EQ(held.size(), 10u);
  EXPECT_EQ(conn->Stats().open, 10);

  // The eleventh statement waits for a slot, and fails when none frees up in time.
  const errors::Error e = Await(conn->Exec("SELECT 1"));
  EXPECT_EQ(e.Text(),
            "clickhouse: no free connection to " + server_->addr() + " within 200ms (10 in use)");
  // The statement that timed out has left the queue. If it still counted as waiting, a slot freed
  // later could be handed to nobody.
  EXPECT_EQ(conn->Stats().waiting, 0);
  EXPECT_EQ(conn->Stats().open, 10);

  // With time to wait, it gets the slot that a finished batch frees.
  o.slot_timeout = absl::Seconds(60);
  auto patient = Open(o);
  // This second handle has its own pool and its own limit of ten; the connections held by the
  // first do not count against it.
  std::vector<Batch> all = HoldConnections(*patient, 10);
  auto waiting =
      asio::co_spawn(app::IoThreads::Get().At(1), patient->Exec("SELECT 1"), asio::use_future);
  // Sending before the statement has queued up would let it find an idle connection at once, and
  // the hand-over to a waiter would go untested.
  ASSERT_TRUE(Eventually([&] { return patient->Stats().waiting == 1; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_FALSE(all[0].Append({uint32_t{1}}));
  EXPECT_FALSE(Await(all[0].Send()));
  EXPECT_FALSE(waiting.get());
  // The waiter took over the connection of the finished batch; a new one on top would have made
  // eleven.
  EXPECT_EQ(patient->Stats().open, 10);
  // An abandoned batch frees its slot too: a waiter dials a new connection in it.
  std::vector<Batch> again = HoldConnections(*patient, 1);  // the pool is full again
  // The connection freed a moment ago is held again, so the next statement must wait.
  ASSERT_EQ(patient->Stats().idle, 0);
  auto second =
      asio::co_spawn(app::IoThreads::Get().At(2), patient->Exec("SELECT 2"), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return patient->Stats().waiting == 1; }));
  // Abort closes the connection and does not hand it on. The waiter receives the empty slot and
  // has to dial for itself.
  all[1].Abort();
  EXPECT_FALSE(second.get());

  // At most five idle connections stay.
  for (auto& b : held) EXPECT_FALSE(Await(b.Send()));
  // all[0] went out above and all[1] was abandoned; the other eight still hold their slots.
  EXPECT_EQ(Await(all[0].Send()).Text(), "clickhouse: batch was sent already");
  EXPECT_EQ(Await(all[1].Send()).Text(), "clickhouse: send of an abandoned batch");
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_FALSE(Await(all[i].Send())) << i;
  for (auto& b : again) EXPECT_FALSE(Await(b.Send()));
  // Ten connections finished on each handle. On the patient one these are the eight batches, the
  // one in again and the one dialled after the abort. Each pool keeps five and closes the rest.
  EXPECT_EQ(conn->Stats().idle, 5);
  EXPECT_EQ(conn->Stats().open, 5);
  EXPECT_EQ(patient->Stats().idle, 5);
  EXPECT_EQ(patient->Stats().open, 5);
  // Of all the batches only all[0] had a row appended; the others were sent empty or aborted.
  EXPECT_EQ(Client("SELECT count() FROM held_t"), "1\n");
}

// Waiters on one thread share one time-out timer, armed for the earliest of them: a short
// bound queued behind a long one ends at its own bound, and handing the slot to the long one
// leaves the short one's bound running.
TEST_F(ClickHouseClientTest, WaitersOnOneThreadKeepTheirOwnBounds) {
  Client("CREATE TABLE held_bounds_t (x UInt32) ENGINE = Memory");
  Options o = Opts();
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  o.slot_timeout = absl::Seconds(60);
  auto conn = Open(o);
  std::vector<Batch> held = HoldConnections(*conn, 1, "held_bounds_t");
  ASSERT_EQ(held.size(), 1u);
  // Both waiters are started on the same thread on purpose, since the time-out timer is shared by
  // the waiters of a thread.
  auto& thread = app::IoThreads::Get().At(1);
  // First in line, with the pool's 60 s: a statement that keeps the slot once it has it.
  auto patient =
      asio::co_spawn(thread, conn->Query("SELECT number FROM system.numbers"), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return conn->Stats().waiting == 1; }));

  const auto start = std::chrono::steady_clock::now();
  // The ping queues second with a bound of 400 ms, behind a statement that may wait 60 s. A timer
  // armed only for the head of the queue would let it wait far too long.
  auto hasty = asio::co_spawn(thread, conn->Ping(absl::Milliseconds(400)), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return conn->Stats().waiting == 2; }));
  ASSERT_FALSE(held[0].Append({uint32_t{1}}));
  // Finishing the batch frees the only slot, and it goes to the first in line. The endless query
  // keeps it, so the ping can end only by its own time-out.
  EXPECT_FALSE(Await(held[0].Send()));
  Result<Rows> rows = patient.get();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const errors::Error late = hasty.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(late.Text().find("no free connection"), std::string::npos) << late.Text();
  // The lower limit leaves 50 ms of slack under the 400 ms bound. The upper one allows for a slow
  // machine and is still far from the 60 s of the other waiter.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(conn->Stats().waiting, 0);
  (void)rows->Close();
  // Closing the unfinished result gives up its connection, so this ping can dial a new one in the
  // only slot.
  EXPECT_FALSE(Await(conn->Ping(absl::Seconds(5)))) << "the slot should be free again";
}

// Statements that have all ended leave nothing pending, even after some waited for a slot:
// an io_context that its caller runs (a command-line tool) returns once they are done,
// rather than when an armed time-out would have fired.
TEST_F(ClickHouseClientTest, ThePoolLeavesNoWorkBehindItsStatements) {
  asio::io_context io;  // outlives the handle, whose connections it serves
  Options o = Opts();
  // With one slot, two of the three statements have to wait, so time-outs do get armed before the
  // pool falls quiet.
  o.max_open_conns = 1;
  o.max_idle_conns = 1;
  auto conn = Open(o);
  // A plain int is enough: all three coroutines run on the one thread that calls io.run().
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    // co_spawn gets the lambda itself and not the coroutine made from it, so it keeps the closure
    // and its captures alive until the coroutine ends.
    asio::co_spawn(
        io,
        [&conn, &done]() -> coro::Task<void> {
          EXPECT_FALSE(co_await conn->Exec("SELECT 1"));
          ++done;
        },
        asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  // run() returns only when the context has no work left. A timer still armed would hold it here,
  // and the elapsed time is how the test would notice.
  io.run();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(conn->Stats().idle, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "something left armed held run() up";
}

// One of many concurrent users of a handle: a query, or every 20th time a batch insert.
coro::Task<void> SharedUse(std::shared_ptr<Conn> c, int i, std::atomic<int>& right,
                           std::atomic<int>& max_open) {
  bool ok = false;
  if (i % 20 == 0) {
    auto b = co_await c->PrepareBatch("INSERT INTO shared_t");
    // ok stays false when preparing, appending or sending fails, so each kind of failure shows up
    // in the caller's count of right answers.
    if (b && !b->Append({uint32_t(i), absl::StrCat("v", i)})) {
      const errors::Error sent = co_await b->Send();
      ok = !sent;
    }
  } else {
    std::vector<Param> args{int64_t{i}, absl::StrCat("s", i)};
    // The expected answer depends on i: task 7 must get 14 and "s7". A reply delivered to the
    // wrong coroutine would therefore be caught.
    Row row = co_await c->QueryRow("SELECT toInt64(?) * 2, ?", std::move(args));
    int64_t twice = 0;
    std::string s;
    ok = !row.Scan({&twice, &s}) && twice == 2 * i && s == absl::StrCat("s", i);
  }
  const int open = c->Stats().open;
  int seen = max_open.load();
  // This raises the shared maximum without a lock. When another thread changes it first, the
  // failed exchange reloads seen, and the loop goes on only while this sample is still larger.
  while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
  }
  if (ok) ++right;
}

TEST_F(ClickHouseClientTest, HundredsOfCoroutinesOnSeveralThreadsShareOneHandle) {
  Client("CREATE TABLE shared_t (k UInt32, v String) ENGINE = Memory");
  auto conn = Open();
  auto& threads = app::IoThreads::Get();
  constexpr int kTasks = 400;
  std::atomic<int> right{0};
  std::atomic<int> max_open{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    // The counters are passed by reference, so the test must wait for every future before they go
    // out of scope; the loop below does that.
    done.push_back(asio::co_spawn(threads.At(i % threads.Size()),
                                  SharedUse(conn, i, right, max_open), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(right.load(), kTasks);
  // Each task samples the count after its own statement, so this is the largest value seen and not
  // necessarily the true peak.
  EXPECT_LE(max_open.load(), 10);
  const PoolStats s = conn->Stats();
  EXPECT_EQ(s.waiting, 0);
  EXPECT_LE(s.open, 5);
  // Every connection still open is idle, so none of the 400 tasks left one checked out.
  EXPECT_EQ(s.open, s.idle);
  // The inserts come from i = 0, 20, ..., 380, which is 20 rows with a sum of 20 * 190 = 3800.
  EXPECT_EQ(Client("SELECT count(), sum(k) FROM shared_t"), "20\t3800\n");
}

TEST_F(ClickHouseClientTest, ConnectionsStayWithTheThreadsThatUseThem) {
  Client("CREATE TABLE local_t (x UInt32) ENGINE = Memory");
  auto conn = Open();
  auto& threads = app::IoThreads::Get();
  ASSERT_GE(threads.Size(), 2u);
  // One connection dialled on each of two threads, both idle afterwards.
  {
    // Both batches are prepared before either is sent. Were the first finished early, the second
    // could reuse its connection and only one would be dialled.
    auto a =
        asio::co_spawn(threads.At(0), conn->PrepareBatch("INSERT INTO local_t"), asio::use_future);
    auto b =
        asio::co_spawn(threads.At(1), conn->PrepareBatch("INSERT INTO local_t"), asio::use_future);
    auto first = a.get(), second = b.get();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    // Each batch is finished on the thread that prepared it, so each connection goes idle where it
    // was dialled.
    EXPECT_FALSE(Await(first->Send(), 0));
    EXPECT_FALSE(Await(second->Send(), 1));
  }
  ASSERT_EQ(conn->Stats().idle, 2);
  // Statements from either thread, in turn: each takes the connection already on its own
  // thread, however the idle list happens to be ordered.
  for (int i = 0; i < 20; ++i) {
    // The thread changes with every statement, so a pool that simply took the connection used last
    // would pick the other thread's each time and count a move.
    EXPECT_FALSE(Await(conn->Exec("SELECT 1"), i % 2)) << i;
  }
  const PoolStats s = conn->Stats();
  EXPECT_EQ(s.moved, 0u);
  EXPECT_EQ(s.dialled, 2u);
  // A thread without a connection of its own takes another's.
  if (threads.Size() >= 3) {
    EXPECT_FALSE(Await(conn->Exec("SELECT 1"), 2));
    EXPECT_EQ(conn->Stats().moved, 1u);
  }
}

// A TCP relay that passes the client's bytes on untouched and the server's only up to
// `limit`, then cuts both sides: a connection that breaks in the middle of a result.
class CuttingRelay {
 public:
  CuttingRelay(int upstream_port, std::size_t limit) : limit_(limit) {
    // The thread starts in the constructor body, when the members that Run uses have already been
    // initialised.
    thread_ = std::thread([this, upstream_port] { Run(upstream_port); });
  }
  ~CuttingRelay() {
    // Shutdown has to come before join: when no client ever connected, the thread is still waiting
    // in Accept and the join would not return.
    listener_.Shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::size_t relayed() const { return relayed_; }

 private:
  void Run(int upstream_port) {
    // A single client is accepted, so a handle behind this relay gets one connection and no second
    // try.
    const int client = listener_.Accept(std::chrono::milliseconds(-1));
    if (client < 0) return;
    const int server = testutil::ConnectLoopback(upstream_port);
    if (server >= 0) {
      char buf[65536];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Five seconds without a byte from either side also end the relay, which bounds how long the
      // destructor can wait for the thread.
      while (relayed_ < limit_ && poll(fds, 2, 5000) > 0) {
        // A hang-up is handled like data: read then returns 0 and the loop ends, where ignoring it
        // would make poll return at once over and over.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = read(client, buf, sizeof buf);
          if (n <= 0 || write(server, buf, n) != n) break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
          // The read is capped by what remains of the limit, so relayed_ reaches it exactly and
          // does not pass it. With 100 bytes left, at most 100 are taken although the buffer is
          // larger.
          const ssize_t n = read(server, buf, std::min(sizeof buf, limit_ - relayed_));
          if (n <= 0 || write(client, buf, n) != n) break;
          relayed_ += n;
        }
      }
    }
    close(server);
    close(client);
  }

  std::size_t limit_;
  // Atomic because the relay's thread writes it while the test's thread may read it through
  // relayed().
  std::atomic<std::size_t> relayed_{0};
  testutil::LoopbackListener listener_{1};
  std::thread thread_;
};

TEST_F(ClickHouseClientTest, ACutConnectionEndsTheResultWithAnError) {
  // 2 << 20 is 2097152 bytes: enough for some rows to arrive and too few for the million asked
  // for, which the two count checks below confirm.
  CuttingRelay relay(server_->tcp_port(), 2 << 20);
  Options o = Opts();
  o.addr = "127.0.0.1:" + std::to_string(relay.port());
  auto conn = Open(o);
  auto rows =
      Await(conn->Query("SELECT number, toString(number) FROM system.numbers LIMIT 1000000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const uint64_t count = CountRows(*rows);
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, 1000000u);
  // The error names the address the client dialled, which is the relay's and not the server's.
  EXPECT_EQ(rows->Err().Text(), "clickhouse: connection closed by " + o.addr);
  EXPECT_EQ(conn->Stats().open, 0);
}

// This test starts a server of its own, because stopping the shared one would break the other
// tests.
TEST(ClickHouseRestartTest, AStaleIdleConnectionIsReplacedBeforeUse) {
  testutil::ClickHouseServer server("UTC");
  ASSERT_TRUE(server.ok());
  server.Client("CREATE TABLE r (x UInt32) ENGINE = MergeTree ORDER BY x");
  Options o;
  o.addr = server.addr();
  auto conn = *Conn::Open(o);
  {
    // Three connections at once, then all three idle.
    std::vector<Batch> held;
    // The three batches are held together so that the pool has to dial three connections; one
    // after another they would all use the same one.
    for (int i = 0; i < 3; ++i) held.push_back(Await(conn->PrepareBatch("INSERT INTO r")).value());
    for (auto& b : held) ASSERT_FALSE(Await(b.Send()));
  }
  ASSERT_EQ(conn->Stats().idle, 3);
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  // Not one statement fails: each stale connection is noticed before anything is sent.
  for (int i = 0; i < 5; ++i) {
    // An INSERT is used because it shows a silent repeat: each run adds two rows, so five runs
    // must leave exactly ten.
    const errors::Error e = Await(conn->Exec("INSERT INTO r SELECT number FROM numbers(2)"));
    EXPECT_FALSE(e) << i << ": " << e.Text();
  }
  EXPECT_EQ(conn->Stats().stale_dropped, 3u);
  // Three connections were dialled before the restart and one after it. The five statements share
  // that one, since each finishes before the next begins.
  EXPECT_EQ(conn->Stats().dialled, 4u);
  EXPECT_EQ(server.Client("SELECT count() FROM r"), "10\n");

  // A server that is gone: the statement fails with the dial error, and recovers after.
  ASSERT_TRUE(server.Stop());
  // The idle connection left from the loop is useless now, so the statement tries to dial, and the
  // caller sees that failure.
  EXPECT_TRUE(Await(conn->Exec("SELECT 1")).Text().starts_with("clickhouse: dial " + o.addr));
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(Await(conn->Exec("SELECT 1")));
}

}  // namespace
}  // namespace clickhouse
