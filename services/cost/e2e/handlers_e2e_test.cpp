// End-to-end tests of the cost API: the built service binary over real sockets, against a
// real throwaway ClickHouse (zone Asia/Tokyo) holding fixture samples written with
// clickhouse-client. The service runs in Asia/Kolkata, so three zones meet in one answer:
// the store's (+09:00) for sample times, UTC ("Z") for dates from the query string, and the
// process's (+05:30, with a fraction of the second) for default ends of a range.
#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <absl/strings/str_replace.h>
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "services/cost/e2e/query_cases.h"
#include "services/cost/e2e/report_suite.h"
#include "services/cost/e2e/samples.h"
#include "services/cost/e2e/service.h"

namespace {

using e2e::Request;
using e2e::Sample;
using testutil::HttpClient;
using testutil::HttpResponse;

constexpr char kServerZone[] = "Asia/Tokyo";

// Midnight UTC of the fixture's days.
constexpr int64_t kMar1 = 1709251200;     // 2024-03-01
constexpr int64_t kApr1 = 1711929600;     // 2024-04-01
constexpr int64_t kMay1 = 1714521600;     // 2024-05-01
constexpr int64_t kJun1 = 1717200000;     // 2024-06-01, vehicles that tie on cost
constexpr int64_t kJun2099 = 4083955200;  // 2099-06-01, after every default range
constexpr int64_t kMar2031 = 1930089600;  // 2031-03-01, the footprints of the three bands
constexpr int64_t kDay = 86400;

// VINs that test the path, the statement and the JSON text; one sample each on 1 May 2024,
// each with its own cloud cost so that their order is fixed.
struct OddVin {
  const char* name;
  std::string vin;
  std::string path;  // as it appears in the request target
  std::string json;  // as the answer writes it
};
const std::vector<OddVin>& OddVins() {
  static const std::vector<OddVin> kVins = {
      {"quote", "Q\"uote", "Q%22uote", R"("Q\"uote")"},
      {"backslash", "back\\slash", "back%5Cslash", R"("back\\slash")"},
      {"slash", "A/B", "A%2FB", R"("A/B")"},
      {"non-ASCII",
       "\xc3\x9cn\xc3\xaf"
       "c\xc3\xb8"
       "d\xc3\xa9-\xe8\xbb\x8a",
       "%C3%9Cn%C3%AFc%C3%B8d%C3%A9-%E8%BB%8A",
       "\"\xc3\x9cn\xc3\xaf"
       "c\xc3\xb8"
       "d\xc3\xa9-\xe8\xbb\x8a\""},
      {"invalid UTF-8", "\xff\xfeX", "%FF%FEX", R"("\ufffd\ufffdX")"},
      {"single quote", "x' OR '1'='1", "x'%20OR%20'1'='1", R"("x' OR '1'='1")"},
      {"HTML", "<script>&", "%3Cscript%3E&", R"("\u003cscript\u003e\u0026")"},
      {"percent", "%41", "%2541", R"("%41")"},
      {"plus and space", "a+b c", "a+b%20c", R"("a+b c")"},
  };
  return kVins;
}

std::vector<Sample> Fixture(int64_t now) {
  std::vector<Sample> s;
  // 1 March: ABC123 with samples on both ends of the day and just outside them; DEF456 with
  // values that have no short binary form.
  s.push_back({"ABC123", kMar1 - 1, 8, 8, 64, 1});
  for (int64_t t : {kMar1, kMar1 + 900, kMar1 + 1800, kMar1 + kDay})
    s.push_back({"ABC123", t, 0.25, 0.5, 0.125, 0.03125});
  s.push_back({"ABC123", kMar1 + kDay + 1, 8, 8, 64, 1});
  s.push_back({"DEF456", kMar1 + 3600, 0.1, 0.3, 0.1, 0.01});
  s.push_back({"DEF456", kMar1 + 7200, 0.2, 0.6, 0.2, 0.02});
  // 1 April: twelve VINs L01..L12 with cloud cost growing with the number.
  for (int i = 1; i <= 12; ++i)
    s.push_back({absl::StrFormat("L%02d", i), kApr1 + 3600, 0.5, 1, i * 0.5, i * 0.125});
  // 1 May: the odd VINs.
  double cloud = 1;
  for (const OddVin& v : OddVins()) {
    s.push_back({v.vin, kMay1 + 600, 0.5, 1, cloud, cloud / 4});
    cloud /= 2;
  }
  // 1 June: three vehicles whose costs tie, and one that costs more. Added up in time order,
  // TIE-C's costs come to 0.6000000000000001 and the others' to 0.6.
  for (const char* vin : {"TIE-C", "TIE-A", "TIE-B"}) {
    const bool c = vin[4] == 'C';
    s.push_back({vin, kJun1 + 60, 0.05, 0.1, c ? 0.1 : 0.3, 0.01});
    s.push_back({vin, kJun1 + 960, 0.05, 0.1, 0.2, 0.01});
    s.push_back({vin, kJun1 + 1860, 0.05, 0.1, c ? 0.3 : 0.1, 0.01});
  }
  s.push_back({"TIE-TOP", kJun1 + 60, 0.05, 0.1, 1, 0.01});
  // 1 March 2031: vehicles in each band by the footprint of their latest sample; two
  // change band during the day.
  for (const char* vin : {"BAND-L1", "BAND-L2", "BAND-M1", "BAND-X", "BAND-H1"}) {
    const bool medium = vin[5] == 'M' || vin[5] == 'H';
    const bool high = vin[5] == 'X';
    s.push_back({vin, kMar2031 + 60, high ? 0.1 : medium ? 0.075 : 0.05, 0.1, 0.25, 0.0625});
  }
  s.push_back({"BAND-X", kMar2031 + 3600, 0.05, 0.1, 0.25, 0.0625});
  s.push_back({"BAND-H1", kMar2031 + 7200, 0.1, 0.2, 0.25, 0.0625});
  // June 2099: values JSON cannot hold.
  s.push_back({"NAN1", kJun2099 + 60, 0.5, 1, std::nan(""), 0.25});
  s.push_back({"INF1", kJun2099 + 2 * kDay + 60, 0.5, 1, 1, INFINITY});
  // Around now, for the default range and the summary's periods.
  s.push_back({"RECENT1H", now - 3600, 0.5, 1, 0.25, 0.0625});
  s.push_back({"RECENT3D", now - 3 * kDay, 0.5, 1, 0.5, 0.125});
  s.push_back({"RECENT20D", now - 20 * kDay, 0.5, 1, 1, 0.25});
  s.push_back({"OLD40D", now - 40 * kDay, 0.5, 1, 2, 0.5});
  return s;
}

// One INSERT, so that all samples sit in one part and sums run in one fixed order.

// A sample time as the store's zone writes it.
std::string StoreTime(int64_t unix) {
  static const absl::TimeZone kTokyo = [] {
    absl::TimeZone tz;
    absl::LoadTimeZone(kServerZone, &tz);
    return tz;
  }();
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S+09:00", absl::FromUnixSeconds(unix), kTokyo);
}

// The text of the first `"key":"..."` in `body`; absent when there is none.
std::optional<std::string> Field(const std::string& body, const std::string& key) {
  const std::string head = absl::StrCat("\"", key, "\":\"");
  const size_t at = body.find(head);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = body.find('"', at + head.size());
  if (end == std::string::npos) return std::nullopt;
  return body.substr(at + head.size(), end - at - head.size());
}

// `body` with the first value of `key` replaced by "*".
std::string Masked(std::string body, const std::string& key) {
  if (std::optional<std::string> v = Field(body, key)) {
    body = absl::StrReplaceAll(
        body, {{absl::StrCat("\"", key, "\":\"", *v, "\""), absl::StrCat("\"", key, "\":\"*\"")}});
  }
  return body;
}

// A default end of a range: the process's zone, a fraction of the second.
// A JSON text as the log writes it, between its quotation marks.
constexpr char kText[] = R"((?:[^"\\]|\\.)*)";
// The line of a store failure: the error's text, then `fields`, then the handler's message.
std::string StoreErrorLine(const std::string& fields, const std::string& message) {
  return absl::StrCat(R"(\{"level":"error",("stack":")", kText, R"(",)?"error":")", kText, R"(",)",
                      fields, R"("time":"[^"]+","caller":"[^"]*handlers\.cpp:\d+",)",
                      R"("message":")", message, R"("\})");
}

const std::regex kLocalTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{1,9}\+05:30)");

struct LocalTime {
  absl::CivilSecond civil;
  std::string fraction;
};
// Splits a default end into its wall-clock time and fraction; absent for another shape.
std::optional<LocalTime> ParseLocal(const std::string& text) {
  if (!std::regex_match(text, kLocalTime)) return std::nullopt;
  absl::CivilSecond c;
  if (!absl::ParseCivilTime(text.substr(0, 19), &c)) return std::nullopt;
  return LocalTime{c, text.substr(20, text.size() - 26)};
}

// How far a default end lies from the test's own clock.
absl::Duration FromNow(const std::string& text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) return absl::InfiniteDuration();
  return absl::AbsDuration(absl::Now() - t);
}

class CostApiTest : public e2e::ReportSuite<CostApiTest> {
 public:
  static constexpr const char* kStoreZone = kServerZone;
  static constexpr const char* kProcessZone = "Asia/Kolkata";
  static std::vector<Sample> Samples(int64_t now) { return Fixture(now); }

 protected:
  static HttpResponse Do(const std::string& method, const std::string& target,
                         e2e::Service* service = nullptr) {
    return (service ? *service : CostApiTest::service()).Do(method, target);
  }
  static HttpResponse Get(const std::string& target) { return Do("GET", target); }

  // A 200 answer with the JSON content type; its body.
  static std::string GetJSON(const std::string& target) {
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json") << target;
    return res.body;
  }

  // Waits (at most 10 s) for a log line after the first `mark` lines that matches `pattern`
  // in full.
  static std::optional<std::string> LogLineAfter(size_t mark, const std::string& pattern) {
    return service().LogLineAfter(mark, pattern);
  }
  static size_t LogMark() { return service().LogMark(); }

  // Asks for a VIN that has no samples, so the service logs one error line naming it, and
  // waits for that line. Lines reach the log in the order they were sent, so once it is
  // there everything logged before the request is there too. Returns its index.
  static size_t SyncLog() {
    static int round = 0;
    const std::string vin = "LOG-SYNC-" + std::to_string(++round);
    const size_t mark = LogMark();
    EXPECT_EQ(Get("/cost/vin/" + vin).status, 500);
    const std::string needle = "\"vin\":\"" + vin + "\"";
    for (int i = 0; i < 1000; ++i) {
      const std::vector<std::string> lines = service().Lines();
      for (size_t j = mark; j < lines.size(); ++j) {
        if (lines[j].find(needle) != std::string::npos) return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no log line for " << vin;
    return LogMark();
  }

  // Error lines logged between two SyncLog marks.
  static size_t ErrorLinesBetween(size_t from, size_t to) {
    const std::vector<std::string> lines = service().Lines();
    size_t n = 0;
    for (size_t j = from + 1; j < to && j < lines.size(); ++j) {
      n += lines[j].starts_with("{\"level\":\"error\"");
    }
    return n;
  }
};

constexpr char kAbc[] = R"({"vin":"ABC123","start_time":"2024-03-01T09:00:00+09:00",)"
                        R"("end_time":"2024-03-02T09:00:00+09:00","total_cloud_cost_usd":0.5,)"
                        R"("total_onprem_cost_usd":0.125,"avg_cpu_cores":0.25,"avg_memory_gb":0.5,)"
                        R"("sample_count":4,"cost_savings_usd":0.375,"savings_percent":75})";
constexpr char kDef[] =
    R"({"vin":"DEF456","start_time":"2024-03-01T10:00:00+09:00",)"
    R"("end_time":"2024-03-01T11:00:00+09:00","total_cloud_cost_usd":0.30000000000000004,)"
    R"("total_onprem_cost_usd":0.03,"avg_cpu_cores":0.15000000000000002,)"
    R"("avg_memory_gb":0.44999999999999996,"sample_count":2,"cost_savings_usd":0.27,)"
    R"("savings_percent":89.99999999999999})";

TEST_F(CostApiTest, VinBodiesByteForByte) {
  const std::string abc = std::string(kAbc) + "\n";
  // Both ends of the range are included, to the second; one trailing slash is dropped.
  EXPECT_EQ(GetJSON("/cost/vin/ABC123?from=2024-03-01&to=2024-03-02"), abc);
  EXPECT_EQ(GetJSON("/cost/vin/ABC123/?from=2024-03-01&to=2024-03-02"), abc);
  EXPECT_EQ(GetJSON("/cost/vin/ABC123?to=2024-03-02&from=2024-03-01&limit=1&period=week"), abc);
  EXPECT_EQ(GetJSON("/cost/vin/DEF456?from=2024-03-01&to=2024-03-02"), std::string(kDef) + "\n");
  // A given "to" is midnight, not the end of that day.
  EXPECT_EQ(GetJSON("/cost/vin/ABC123?from=2024-03-01&to=2024-03-01"),
            R"({"vin":"ABC123","start_time":"2024-03-01T09:00:00+09:00",)"
            R"("end_time":"2024-03-01T09:00:00+09:00","total_cloud_cost_usd":0.125,)"
            R"("total_onprem_cost_usd":0.03125,"avg_cpu_cores":0.25,"avg_memory_gb":0.5,)"
            R"("sample_count":1,"cost_savings_usd":0.09375,"savings_percent":75})"
            "\n");
  // The default range is the last 30 days.
  EXPECT_EQ(GetJSON("/cost/vin/RECENT20D"),
            absl::StrCat(R"({"vin":"RECENT20D","start_time":")", StoreTime(now() - 20 * kDay),
                         R"(","end_time":")", StoreTime(now() - 20 * kDay),
                         R"(","total_cloud_cost_usd":1,"total_onprem_cost_usd":0.25,)"
                         R"("avg_cpu_cores":0.5,"avg_memory_gb":1,"sample_count":1,)"
                         R"("cost_savings_usd":0.75,"savings_percent":75})",
                         "\n"));
}

TEST_F(CostApiTest, OddVinsReachTheStoreExactlyAndComeBackEscaped) {
  for (const OddVin& v : OddVins()) {
    SCOPED_TRACE(v.name);
    const std::string body = GetJSON("/cost/vin/" + v.path + "?from=2024-05-01&to=2024-05-02");
    EXPECT_TRUE(
        body.starts_with("{\"vin\":" + v.json + ",\"start_time\":\"2024-05-01T09:10:00+09:00\""))
        << body;
    EXPECT_NE(body.find("\"sample_count\":1,"), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("}\n")) << body;
  }
  // A raw slash in the path is part of the VIN too.
  EXPECT_TRUE(
      GetJSON("/cost/vin/A/B?from=2024-05-01&to=2024-05-02").starts_with(R"({"vin":"A/B",)"));
}

TEST_F(CostApiTest, InjectionAttemptsMatchNothing) {
  const char* attempts[] = {
      "ABC123'%20OR%20'1'='1",
      "'%20OR%201=1%20--%20",
      "ABC123'--",
      "ABC123%5C'%20OR%201=1%20--%20",
      "ABC123%5C",
      "x'%3B%20DROP%20TABLE%20vin_cost_metrics%3B%20--",
      "ABC123'%20UNION%20ALL%20SELECT%20vin%2C%20min(timestamp)%2C%20max(timestamp)%2C%201%2C%201%"
      "2C%201%2C%201%2C%201%20FROM%20vin_cost_metrics%20GROUP%20BY%20vin%20--%20",
      "%25",
      "ABC%00123",
      "abc123",
  };
  for (const char* a : attempts) {
    const HttpResponse res = Get(absl::StrCat("/cost/vin/", a, "?from=2024-03-01&to=2024-03-02"));
    // One longer than any VIN (once its escapes are decoded) does not reach the store.
    const std::string_view escaped = a;
    const bool too_long = escaped.size() - 2 * std::count(escaped.begin(), escaped.end(), '%') > 64;
    EXPECT_EQ(res.status, too_long ? 400 : 500) << a << ": " << res.body;
    EXPECT_EQ(res.body, too_long ? "invalid VIN\n" : "Failed to get cost data\n") << a;
  }
  // The table is still there and whole.
  EXPECT_EQ(GetJSON("/cost/vin/ABC123?from=2024-03-01&to=2024-03-02"), std::string(kAbc) + "\n");
  EXPECT_EQ(store().Client("SELECT count() FROM vin_cost_metrics"),
            absl::StrCat(Fixture(now()).size(), "\n"));
}

TEST_F(CostApiTest, FleetBodyByteForByte) {
  const std::string want = absl::StrCat(
      R"({"start_time":"2024-03-01T00:00:00Z","end_time":"2024-03-02T00:00:00Z",)"
      R"("total_cloud_cost_usd":0.8,"total_onprem_cost_usd":0.155,"total_savings_usd":0.645,)"
      R"("savings_percent":80.625,"vehicle_count":2,"top_cost_vins":[)",
      kAbc, ",", kDef, "]}\n");
  EXPECT_EQ(GetJSON("/cost/fleet?from=2024-03-01&to=2024-03-02"), want);
  // Without vehicles: zeros and a null list.
  EXPECT_EQ(GetJSON("/cost/fleet?from=2023-01-01&to=2023-01-02"),
            R"({"start_time":"2023-01-01T00:00:00Z","end_time":"2023-01-02T00:00:00Z",)"
            R"("total_cloud_cost_usd":0,"total_onprem_cost_usd":0,"total_savings_usd":0,)"
            R"("savings_percent":0,"vehicle_count":0,"top_cost_vins":null})"
            "\n");
}

TEST_F(CostApiTest, FleetLimitRule) {
  struct Case {
    std::string query;
    int64_t limit;  // what the store is asked for
  };
  std::vector<Case> cases;
  for (const e2e::LimitCase& c : e2e::kLimitCases) {
    cases.push_back({e2e::QueryPair("limit", c.value), c.want});
  }
  // Of two values the first counts.
  cases.push_back({"limit=3&limit=5", 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = absl::StrCat("/cost/fleet?from=2024-04-01&to=2024-04-02",
                                            c.query.empty() ? "" : "&", c.query);
    if (c.limit < 0) {
      // A negative limit goes to the store as it is; this server rejects it.
      const size_t mark = LogMark();
      const HttpResponse neg = Get(target);
      EXPECT_EQ(neg.status, 500) << neg.body;
      EXPECT_EQ(neg.body, "Failed to get cost data\n");
      EXPECT_TRUE(LogLineAfter(mark, StoreErrorLine("", "Failed to get fleet cost")));
      continue;
    }
    const std::string body = GetJSON(target);
    // The totals cover every vehicle whatever the limit.
    EXPECT_TRUE(body.starts_with(
        R"({"start_time":"2024-04-01T00:00:00Z","end_time":"2024-04-02T00:00:00Z",)"
        R"("total_cloud_cost_usd":39,"total_onprem_cost_usd":9.75,"total_savings_usd":29.25,)"
        R"("savings_percent":75,"vehicle_count":12,"top_cost_vins":)"))
        << body;
    std::vector<std::string> vins;
    const std::regex vin_re(R"re("vin":"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), vin_re), end; it != end; ++it)
      vins.push_back((*it)[1]);
    // The top VINs are L12, L11, ... (as many as the limit, of the twelve there are).
    std::vector<std::string> want;
    for (int64_t i = 0; i < std::min<int64_t>(c.limit, 12); ++i) {
      want.push_back(absl::StrFormat("L%02d", 12 - i));
    }
    EXPECT_EQ(vins, want);
    if (c.limit == 0) {
      EXPECT_TRUE(body.ends_with("\"top_cost_vins\":null}\n")) << body;
    }
  }
}

TEST_F(CostApiTest, DateRuleOverTheQueryString) {
  struct Case {
    std::string query;
    const char* from;  // nullptr: the default
    const char* to;    // nullptr: the default
  };
  std::vector<Case> cases;
  for (const e2e::DateCase& c : e2e::kDateCases) {
    if (!c.over_wire) continue;
    const std::string from = e2e::QueryPair("from", c.from), to = e2e::QueryPair("to", c.to);
    cases.push_back(
        {absl::StrCat(from, !from.empty() && !to.empty() ? "&" : "", to), c.want_from, c.want_to});
  }
  // How the query string is read: escapes decoded, the first of two values, an empty value
  // as absent, names compared case-sensitively.
  cases.push_back({"from=2024%2D03%2D01", "2024-03-01T00:00:00Z", nullptr});
  cases.push_back({"from=&from=2024-03-01", nullptr, nullptr});
  cases.push_back({"from=2024-03-01&from=2024-04-01", "2024-03-01T00:00:00Z", nullptr});
  cases.push_back({"FROM=2024-03-01&To=2024-03-02", nullptr, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = GetJSON(absl::StrCat("/cost/fleet?", c.query));
    const std::optional<std::string> from = Field(body, "start_time");
    const std::optional<std::string> to = Field(body, "end_time");
    ASSERT_TRUE(from && to) << body;
    if (c.from) {
      EXPECT_EQ(*from, c.from);
    } else {
      EXPECT_TRUE(std::regex_match(*from, kLocalTime)) << *from;
    }
    if (c.to) {
      EXPECT_EQ(*to, c.to);
    } else {
      EXPECT_TRUE(std::regex_match(*to, kLocalTime)) << *to;
      EXPECT_LT(FromNow(*to), absl::Minutes(5)) << *to;
    }
    if (!c.from && !c.to) {
      // The same wall-clock time, fraction included, 30 calendar days apart.
      const std::optional<LocalTime> f = ParseLocal(*from), t = ParseLocal(*to);
      ASSERT_TRUE(f && t);
      EXPECT_EQ(f->civil, t->civil - 30 * 86400) << *from << " " << *to;
      EXPECT_EQ(f->fraction, t->fraction);
    }
  }
}

TEST_F(CostApiTest, DefaultRangeFleetInTheProcessZone) {
  const std::string body = GetJSON("/cost/fleet");
  auto vin = [&](const char* name, int64_t at, const char* cloud, const char* onprem,
                 const char* savings) {
    return absl::StrCat(R"({"vin":")", name, R"(","start_time":")", StoreTime(at),
                        R"(","end_time":")", StoreTime(at), R"(","total_cloud_cost_usd":)", cloud,
                        R"(,"total_onprem_cost_usd":)", onprem,
                        R"(,"avg_cpu_cores":0.5,"avg_memory_gb":1,"sample_count":1,)",
                        R"("cost_savings_usd":)", savings, R"(,"savings_percent":75})");
  };
  const std::string want = absl::StrCat(
      R"({"start_time":"*","end_time":"*","total_cloud_cost_usd":1.75,)"
      R"("total_onprem_cost_usd":0.4375,"total_savings_usd":1.3125,"savings_percent":75,)"
      R"("vehicle_count":3,"top_cost_vins":[)",
      vin("RECENT20D", now() - 20 * kDay, "1", "0.25", "0.75"), ",",
      vin("RECENT3D", now() - 3 * kDay, "0.5", "0.125", "0.375"), ",",
      vin("RECENT1H", now() - 3600, "0.25", "0.0625", "0.1875"), "]}\n");
  EXPECT_EQ(Masked(Masked(body, "start_time"), "end_time"), want);
  EXPECT_TRUE(std::regex_match(Field(body, "end_time").value_or(""), kLocalTime)) << body;
}

TEST_F(CostApiTest, SummaryDocumentAndItsPeriods) {
  const std::string rates =
      R"({"cost_rates":{"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":0.015},)"
      R"("onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":0.004}},)";
  const std::string h1 = absl::StrCat(
      R"({"vin":"RECENT1H","start_time":")", StoreTime(now() - 3600), R"(","end_time":")",
      StoreTime(now() - 3600),
      R"(","total_cloud_cost_usd":0.25,"total_onprem_cost_usd":0.0625,"avg_cpu_cores":0.5,)"
      R"("avg_memory_gb":1,"sample_count":1,"cost_savings_usd":0.1875,"savings_percent":75})");
  const std::string d3 = absl::StrCat(
      R"({"vin":"RECENT3D","start_time":")", StoreTime(now() - 3 * kDay), R"(","end_time":")",
      StoreTime(now() - 3 * kDay),
      R"(","total_cloud_cost_usd":0.5,"total_onprem_cost_usd":0.125,"avg_cpu_cores":0.5,)"
      R"("avg_memory_gb":1,"sample_count":1,"cost_savings_usd":0.375,"savings_percent":75})");
  const std::string d20 = absl::StrCat(
      R"({"vin":"RECENT20D","start_time":")", StoreTime(now() - 20 * kDay), R"(","end_time":")",
      StoreTime(now() - 20 * kDay),
      R"(","total_cloud_cost_usd":1,"total_onprem_cost_usd":0.25,"avg_cpu_cores":0.5,)"
      R"("avg_memory_gb":1,"sample_count":1,"cost_savings_usd":0.75,"savings_percent":75})");
  const std::string day = absl::StrCat(
      R"("total_cloud_cost_usd":0.25,"total_onprem_cost_usd":0.0625,"total_savings_usd":0.1875,)"
      R"("savings_percent":75,"vehicle_count":1,"top_cost_vins":[)",
      h1, "]}}\n");
  const std::string week = absl::StrCat(
      R"("total_cloud_cost_usd":0.75,"total_onprem_cost_usd":0.1875,"total_savings_usd":0.5625,)"
      R"("savings_percent":75,"vehicle_count":2,"top_cost_vins":[)",
      d3, ",", h1, "]}}\n");
  const std::string month = absl::StrCat(
      R"("total_cloud_cost_usd":1.75,"total_onprem_cost_usd":0.4375,"total_savings_usd":1.3125,)"
      R"("savings_percent":75,"vehicle_count":3,"top_cost_vins":[)",
      d20, ",", d3, ",", h1, "]}}\n");

  using e2e::Span;
  const auto rest = [&](Span span) -> const std::string& {
    return span == Span::kWeek ? week : span == Span::kMonth ? month : day;
  };
  struct Case {
    std::string query;
    const char* period;  // as the document echoes it, JSON-escaped
    Span span;
  };
  std::vector<Case> cases;
  for (const e2e::PeriodCase& c : e2e::kPeriodCases) {
    const std::string pair = e2e::QueryPair("period", c.value);
    cases.push_back({pair.empty() ? "" : "?" + pair, c.json, c.span});
  }
  // Of two values the first counts.
  cases.push_back({"?period=week&period=month", "week", Span::kWeek});
  // The range comes from the period alone.
  cases.push_back({"?period=week&from=2024-03-01&to=2024-03-02", "week", Span::kWeek});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = GetJSON(absl::StrCat("/cost/summary", c.query));
    EXPECT_EQ(Masked(Masked(body, "start_time"), "end_time"),
              absl::StrCat(rates, R"("period":")", c.period,
                           R"(","summary":{"start_time":"*","end_time":"*",)", rest(c.span)));
    const std::optional<LocalTime> from = ParseLocal(Field(body, "start_time").value_or(""));
    const std::optional<LocalTime> to = ParseLocal(Field(body, "end_time").value_or(""));
    ASSERT_TRUE(from && to) << body;
    EXPECT_LT(FromNow(*Field(body, "end_time")), absl::Minutes(5));
    EXPECT_EQ(from->fraction, to->fraction);
    const absl::CivilSecond t = to->civil;
    absl::CivilSecond want;
    switch (c.span) {
      case Span::kDay:
        want =
            absl::CivilSecond(t.year(), t.month(), t.day() - 1, t.hour(), t.minute(), t.second());
        break;
      case Span::kWeek:
        want =
            absl::CivilSecond(t.year(), t.month(), t.day() - 7, t.hour(), t.minute(), t.second());
        break;
      case Span::kMonth:
        want =
            absl::CivilSecond(t.year(), t.month() - 1, t.day(), t.hour(), t.minute(), t.second());
        break;
    }
    EXPECT_EQ(from->civil, want);
  }
}

TEST_F(CostApiTest, ComparisonDocument) {
  EXPECT_EQ(
      GetJSON("/cost/comparison?from=2024-03-01&to=2024-03-02"),
      R"({"cloud":{"cost_per_vehicle":0.4,"description":"Azure cloud hosting with managed )"
      R"(services","total_cost_usd":0.8},"onprem":{"cost_per_vehicle":0.0775,)"
      R"j("description":"Self-hosted on owned hardware (amortized)","total_cost_usd":0.155},)j"
      R"("period":{"from":"2024-03-01T00:00:00Z","to":"2024-03-02T00:00:00Z"},)"
      R"("savings":{"annual_projected":7.74,"percent":80.625,"total_usd":0.645},)"
      R"("vehicle_count":2})"
      "\n");
  // Twelve vehicles: savings 29.25 over one day, projected to 351 a year all the same.
  EXPECT_EQ(GetJSON("/cost/comparison?from=2024-04-01&to=2024-04-02"),
            R"({"cloud":{"cost_per_vehicle":3.25,"description":"Azure cloud hosting with managed )"
            R"(services","total_cost_usd":39},"onprem":{"cost_per_vehicle":0.8125,)"
            R"j("description":"Self-hosted on owned hardware (amortized)","total_cost_usd":9.75},)j"
            R"("period":{"from":"2024-04-01T00:00:00Z","to":"2024-04-02T00:00:00Z"},)"
            R"("savings":{"annual_projected":351,"percent":75,"total_usd":29.25},)"
            R"("vehicle_count":12})"
            "\n");
  // No vehicles: per-vehicle costs are 0, not a division by zero.
  EXPECT_EQ(GetJSON("/cost/comparison?from=2023-01-01&to=2023-01-02"),
            R"({"cloud":{"cost_per_vehicle":0,"description":"Azure cloud hosting with managed )"
            R"(services","total_cost_usd":0},"onprem":{"cost_per_vehicle":0,)"
            R"j("description":"Self-hosted on owned hardware (amortized)","total_cost_usd":0},)j"
            R"("period":{"from":"2023-01-01T00:00:00Z","to":"2023-01-02T00:00:00Z"},)"
            R"("savings":{"annual_projected":0,"percent":0,"total_usd":0},"vehicle_count":0})"
            "\n");
  // A default range: the process's zone in "period".
  const std::string body = GetJSON("/cost/comparison?to=2030-01-01");
  const std::optional<std::string> from = Field(body, "from");
  ASSERT_TRUE(from) << body;
  EXPECT_TRUE(std::regex_match(*from, kLocalTime)) << *from;
  EXPECT_EQ(Masked(body, "from"),
            R"({"cloud":{"cost_per_vehicle":0.5833333333333334,"description":"Azure cloud )"
            R"(hosting with managed services","total_cost_usd":1.75},"onprem":)"
            R"({"cost_per_vehicle":0.14583333333333334,"description":"Self-hosted on owned )"
            R"j(hardware (amortized)","total_cost_usd":0.4375},)j"
            R"("period":{"from":"*","to":"2030-01-01T00:00:00Z"},)"
            R"("savings":{"annual_projected":15.75,"percent":75,"total_usd":1.3125},)"
            R"("vehicle_count":3})"
            "\n");
}

// The ranking's pages: ties by VIN ascending, an offset skips that many, and one that is
// not a whole number of at least 0 is refused before the store is asked.
TEST_F(CostApiTest, FleetPagesByOffset) {
  const auto vins_of = [](const std::string& body) {
    std::vector<std::string> vins;
    const std::regex vin_re(R"re("vin":"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), vin_re), end; it != end; ++it)
      vins.push_back((*it)[1]);
    return vins;
  };
  const std::string june = "/cost/fleet?from=2024-06-01&to=2024-06-02";
  using Vins = std::vector<std::string>;
  EXPECT_EQ(vins_of(GetJSON(june)), (Vins{"TIE-TOP", "TIE-A", "TIE-B", "TIE-C"}));
  EXPECT_EQ(vins_of(GetJSON(june + "&limit=2&offset=1")), (Vins{"TIE-A", "TIE-B"}));
  EXPECT_EQ(vins_of(GetJSON(june + "&limit=2&offset=3")), (Vins{"TIE-C"}));
  // The totals stay the whole range's; a page past the end lists nobody.
  const std::string past = GetJSON(june + "&offset=4");
  EXPECT_TRUE(past.ends_with(R"("vehicle_count":4,"top_cost_vins":null})"
                             "\n"))
      << past;
  // The last two of the twelve of 1 April.
  EXPECT_EQ(vins_of(GetJSON("/cost/fleet?from=2024-04-01&to=2024-04-02&limit=3&offset=10")),
            (Vins{"L02", "L01"}));

  const size_t mark = SyncLog();
  for (const e2e::OffsetCase& c : e2e::kOffsetCases) {
    const std::string target = absl::StrCat("/cost/fleet?from=2024-04-01&to=2024-04-02&",
                                            e2e::QueryPair("offset", c.value));
    const HttpResponse res = Get(target);
    if (c.want < 0) {
      EXPECT_EQ(res.status, 400) << target;
      EXPECT_EQ(res.body, "invalid offset: must be a whole number of at least 0\n") << target;
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    } else {
      EXPECT_EQ(res.status, 200) << target;
      // Ten of the twelve vehicles at most, after the offset.
      EXPECT_EQ(vins_of(res.body).size(),
                static_cast<size_t>(std::clamp<int64_t>(12 - c.want, 0, 10)))
          << target;
    }
  }
  EXPECT_EQ(ErrorLinesBetween(mark, SyncLog()), 0u) << "a refused offset is not logged";
}

TEST_F(CostApiTest, VinListingBodiesByteForByte) {
  const auto entry = [](const std::string& vin, const char* cloud) {
    return absl::StrCat(R"({"vin":)", vin, R"(,"sample_count":1,"total_cloud_cost_usd":)", cloud,
                        "}");
  };
  EXPECT_EQ(
      GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02&prefix=L0&limit=3"),
      absl::StrCat(R"({"start_time":"2024-04-01T00:00:00Z","end_time":"2024-04-02T00:00:00Z",)",
                   R"("prefix":"L0","vins":[)", entry(R"("L01")", "0.5"), ",",
                   entry(R"("L02")", "1"), ",", entry(R"("L03")", "1.5"), "]}\n"));
  // No match: a null list. Case counts.
  EXPECT_EQ(GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02&prefix=l0"),
            R"({"start_time":"2024-04-01T00:00:00Z","end_time":"2024-04-02T00:00:00Z",)"
            R"("prefix":"l0","vins":null})"
            "\n");
  // The fleet's limit rule: 10 by default and for what is not a number, 0 lists nobody.
  const auto count = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("\"vin\":"); at != std::string::npos;
         at = body.find("\"vin\":", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02")), 10u);
  EXPECT_EQ(count(GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02&limit=x")), 10u);
  EXPECT_EQ(count(GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02&limit=20")), 12u);
  EXPECT_TRUE(GetJSON("/cost/vins?from=2024-04-01&to=2024-04-02&limit=0").ends_with("null}\n"));
  // Every odd VIN is found by a prefix of its own bytes, escaped in the query string, and
  // comes back escaped as everywhere else; the prefix is echoed the same way.
  for (const OddVin& v : OddVins()) {
    const std::string prefix = v.vin.substr(0, 3);
    const std::string body = GetJSON(
        absl::StrCat("/cost/vins?from=2024-05-01&to=2024-05-02&prefix=", e2e::QueryEscape(prefix)));
    EXPECT_NE(body.find(absl::StrCat(R"("vins":[{"vin":)", v.json, ",")), std::string::npos)
        << v.name << ": " << body;
  }
  // The default range: the three recent vehicles, in VIN order.
  const std::string recent = GetJSON("/cost/vins?prefix=RECENT");
  EXPECT_NE(recent.find(R"("prefix":"RECENT","vins":[{"vin":"RECENT1H",)"), std::string::npos)
      << recent;
  EXPECT_EQ(count(recent), 3u);
  // A negative limit goes to the store as the fleet's does, which refuses it.
  EXPECT_EQ(Get("/cost/vins?limit=-1").status, 500);
}

// Each row of the failure table, on every endpoint it applies to.
TEST_F(CostApiTest, FailureTable) {
  const char* targets[] = {
      "/cost/vin/ABC123",   "/cost/vin/",        "/cost/fleet", "/cost/summary", "/cost/comparison",
      "/cost/fleet/series", "/cost/fleet/bands", "/cost/vins",  "/ui/",          "/ui/app.js"};
  const char* methods[] = {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "get", "Get", "HEAD"};
  const size_t before_methods = SyncLog();
  for (const char* target : targets) {
    for (const char* method : methods) {
      SCOPED_TRACE(absl::StrCat(method, " ", target));
      const HttpResponse res = Do(method, target);
      EXPECT_EQ(res.status, 405);
      EXPECT_EQ(res.body, std::string(method) == "HEAD" ? "" : "Method not allowed\n");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.HeaderCount("Allow"), 1u);
      EXPECT_EQ(res.Header("Allow"), "GET");
    }
  }
  {
    // A request body and headers change nothing.
    HttpClient c(service().port());
    auto res = c.RoundTrip(Request("POST", "/cost/vin/?from=2024-03-01",
                                   "Content-Type: application/json\r\nContent-Length: 2\r\n") +
                           "{}");
    ASSERT_TRUE(res) << c.error();
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "Method not allowed\n");
  }
  const size_t before_vins = SyncLog();
  EXPECT_EQ(ErrorLinesBetween(before_methods, before_vins), 0u)
      << "a rejected method is not logged";

  for (const char* target : {"/cost/vin/", "/cost/vin/?from=2024-03-01&to=2024-03-02"}) {
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, "VIN required\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(ErrorLinesBetween(before_vins, SyncLog()), 0u) << "an empty VIN is not logged";

  // A VIN longer than 64 bytes, as the path or the series' vin: refused before the store
  // is asked (its statement would fail, and be logged), the 64 bytes of one still asked for.
  const size_t before_long = SyncLog();
  const std::string long_vin(65, 'V');
  for (const std::string& target :
       {"/cost/vin/" + long_vin, "/cost/vin/" + std::string(100000, 'V') + "?format=csv",
        "/cost/fleet/series?vin=" + long_vin}) {
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 400) << target.substr(0, 80);
    EXPECT_EQ(res.body, "invalid VIN\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(ErrorLinesBetween(before_long, SyncLog()), 0u) << "no statement, nothing logged";
  EXPECT_EQ(Get("/cost/vin/" + std::string(64, 'V')).status, 500);  // no such vehicle

  // A VIN without samples in the range: the store's error is logged, never sent.
  size_t mark = LogMark();
  const HttpResponse none = Get("/cost/vin/NO-SUCH-VIN%3C%22?from=2024-03-01&to=2024-03-02");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "Failed to get cost data\n");
  EXPECT_EQ(none.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(LogLineAfter(
      mark,
      R"(\{"level":"error","error":"sql: no rows in result set","vin":"NO-SUCH-VIN<\\"",)"
      R"("time":"[^"]+","caller":"[^"]*handlers\.cpp:\d+","message":"Failed to get VIN cost"\})"));
  EXPECT_EQ(Get("/cost/vin/ABC123?from=2023-01-01&to=2023-01-02").status, 500);

  // Values JSON cannot hold: a 200 with the JSON content type and nothing in it.
  for (const char* target :
       {"/cost/vin/NAN1?from=2099-06-01&to=2099-06-02",
        "/cost/vin/INF1?from=2099-06-03&to=2099-06-04", "/cost/fleet?from=2099-06-01&to=2099-06-02",
        "/cost/comparison?from=2099-06-01&to=2099-06-02"}) {
    mark = LogMark();
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(res.body, "Failed to encode JSON response\n") << target;
    EXPECT_TRUE(
        LogLineAfter(mark, absl::StrCat(R"(\{"level":"error","error":")", kText,
                                        R"(","time":"[^"]+","caller":"[^"]*handlers\.cpp:\d+",)",
                                        R"("message":"Failed to encode JSON response"\})")))
        << target;
  }
}

// The store goes away while the service runs and comes back; the service is not restarted.
TEST_F(CostApiTest, StoreStoppedAndBack) {
  struct Endpoint {
    const char* target;
    const char* log;
  };
  const Endpoint endpoints[] = {
      {"/cost/vin/ABC123?from=2024-03-01&to=2024-03-02", "Failed to get VIN cost"},
      {"/cost/fleet?from=2024-03-01&to=2024-03-02", "Failed to get fleet cost"},
      {"/cost/summary", "Failed to get cost summary"},
      {"/cost/comparison?from=2024-03-01&to=2024-03-02", "Failed to get cost comparison"},
      {"/cost/fleet/series?from=2024-03-01&to=2024-03-02&vin=ABC123", "Failed to get cost series"},
      {"/cost/fleet/bands?from=2024-03-01&to=2024-03-02", "Failed to get fleet bands"},
      {"/cost/vins?from=2024-03-01&to=2024-03-02", "Failed to get VINs"},
  };
  std::vector<std::string> before;
  for (const Endpoint& e : endpoints) before.push_back(GetJSON(e.target));

  ASSERT_TRUE(store().Stop());
  const size_t mark = LogMark();
  for (int round = 0; round < 3; ++round) {
    for (const Endpoint& e : endpoints) {
      const HttpResponse res = Get(e.target);
      EXPECT_EQ(res.status, 500) << e.target;
      EXPECT_EQ(res.body, "Failed to get cost data\n") << e.target;
    }
  }
  for (const Endpoint& e : endpoints) {
    const bool with_vin = std::string(e.log) == "Failed to get VIN cost" ||
                          std::string(e.log) == "Failed to get cost series";
    const std::string vin = with_vin ? R"("vin":"ABC123",)" : "";
    EXPECT_TRUE(LogLineAfter(mark, StoreErrorLine(vin, e.log))) << e.log;
  }

  ASSERT_TRUE(store().Start());
  for (size_t i = 0; i < std::size(endpoints); ++i) {
    const std::string body = GetJSON(endpoints[i].target);
    if (i == 2) {
      EXPECT_TRUE(body.starts_with(R"({"cost_rates":)")) << body;
    } else {
      EXPECT_EQ(body, before[i]);
    }
  }
}

// A bucket of a series as the answer writes it.
std::string Bucket(const std::string& start, const std::string& cloud, const std::string& onprem,
                   const std::string& savings, int vehicles, int samples) {
  return absl::StrCat(R"({"start":")", start, R"(","cloud_cost_usd":)", cloud,
                      R"(,"onprem_cost_usd":)", onprem, R"(,"savings_usd":)", savings,
                      R"(,"vehicle_count":)", vehicles, R"(,"sample_count":)", samples, "}");
}
std::string Empty(const std::string& start) { return Bucket(start, "0", "0", "0", 0, 0); }

// Sums of binary fractions are exact, so whole bodies can be written down.
TEST_F(CostApiTest, SeriesBodiesByteForByte) {
  // One vehicle by day, the days on both sides of its samples included.
  EXPECT_EQ(
      GetJSON("/cost/fleet/series?from=2024-02-29&to=2024-03-03&vin=ABC123"),
      absl::StrCat(R"({"start_time":"2024-02-29T00:00:00Z","end_time":"2024-03-03T00:00:00Z",)",
                   R"("step":"day","vin":"ABC123","buckets":[)",
                   Bucket("2024-02-29T00:00:00Z", "64", "1", "63", 1, 1), ",",
                   Bucket("2024-03-01T00:00:00Z", "0.375", "0.09375", "0.28125", 1, 3), ",",
                   Bucket("2024-03-02T00:00:00Z", "64.125", "1.03125", "63.09375", 1, 2), ",",
                   Empty("2024-03-03T00:00:00Z"), "]}\n"));

  // The fleet by hour over one day: 25 buckets (the last is the one holding `to`).
  std::string hours;
  for (int h = 0; h <= 24; ++h) {
    const std::string start =
        h < 24 ? absl::StrFormat("2024-04-01T%02d:00:00Z", h) : std::string("2024-04-02T00:00:00Z");
    absl::StrAppend(&hours, h ? "," : "",
                    h == 1 ? Bucket(start, "39", "9.75", "29.25", 12, 12) : Empty(start));
  }
  EXPECT_EQ(
      GetJSON("/cost/fleet/series?from=2024-04-01&to=2024-04-02&step=hour"),
      absl::StrCat(R"({"start_time":"2024-04-01T00:00:00Z","end_time":"2024-04-02T00:00:00Z",)",
                   R"("step":"hour","vin":null,"buckets":[)", hours, "]}\n"));

  // Several vehicles in one bucket count once each; "step=day" is the default.
  EXPECT_EQ(GetJSON("/cost/fleet/series?from=2031-03-01&to=2031-03-01&step=day"),
            absl::StrCat(
                R"({"start_time":"2031-03-01T00:00:00Z","end_time":"2031-03-01T00:00:00Z",)",
                R"("step":"day","vin":null,"buckets":[)", Empty("2031-03-01T00:00:00Z"), "]}\n"));
  EXPECT_EQ(
      GetJSON("/cost/fleet/series?from=2031-03-01&to=2031-03-02"),
      absl::StrCat(R"({"start_time":"2031-03-01T00:00:00Z","end_time":"2031-03-02T00:00:00Z",)",
                   R"("step":"day","vin":null,"buckets":[)",
                   Bucket("2031-03-01T00:00:00Z", "1.75", "0.4375", "1.3125", 5, 7), ",",
                   Empty("2031-03-02T00:00:00Z"), "]}\n"));

  // Odd VINs reach the statement intact and come back escaped as everywhere else.
  for (const OddVin& v : OddVins()) {
    const std::string body =
        GetJSON(absl::StrCat("/cost/fleet/series?from=2024-05-01&to=2024-05-02&vin=",
                             absl::StrReplaceAll(v.path, {{"&", "%26"}, {"+", "%2B"}})));
    EXPECT_NE(body.find(absl::StrCat(R"("vin":)", v.json, ",")), std::string::npos)
        << v.name << ": " << body;
    EXPECT_NE(body.find(R"("vehicle_count":1,"sample_count":1})"), std::string::npos)
        << v.name << ": " << body;
  }
}

// Each bucket's share of each band, by the footprint of each sample: BAND-X and BAND-H1
// change band during the day.
TEST_F(CostApiTest, SeriesBandBreakdownByteForByte) {
  const auto band = [](const char* cloud, const char* onprem, int vehicles, int samples) {
    return absl::StrCat(R"({"cloud_cost_usd":)", cloud, R"(,"onprem_cost_usd":)", onprem,
                        R"(,"vehicle_count":)", vehicles, R"(,"sample_count":)", samples, "}");
  };
  const auto bands = [](const std::string& low, const std::string& medium,
                        const std::string& high) {
    return absl::StrCat(R"(,"bands":{"low":)", low, R"(,"medium":)", medium, R"(,"high":)", high,
                        "}}");
  };
  const std::string none = band("0", "0", 0, 0);
  const auto with = [](const std::string& bucket, const std::string& bands) {
    return bucket.substr(0, bucket.size() - 1) + bands;
  };
  EXPECT_EQ(
      GetJSON("/cost/fleet/series?from=2031-03-01&to=2031-03-02&breakdown=band"),
      absl::StrCat(R"({"start_time":"2031-03-01T00:00:00Z","end_time":"2031-03-02T00:00:00Z",)",
                   R"("step":"day","vin":null,"buckets":[)",
                   with(Bucket("2031-03-01T00:00:00Z", "1.75", "0.4375", "1.3125", 5, 7),
                        bands(band("0.75", "0.1875", 3, 3), band("0.5", "0.125", 2, 2),
                              band("0.5", "0.125", 2, 2))),
                   ",", with(Empty("2031-03-02T00:00:00Z"), bands(none, none, none)), "]}\n"));
  // One vehicle by hour: BAND-X is high at 00:01 and low at 01:00.
  EXPECT_EQ(
      GetJSON(
          "/cost/fleet/series?from=2031-03-01&to=2031-03-01&step=hour&vin=BAND-X&breakdown=band"),
      absl::StrCat(R"({"start_time":"2031-03-01T00:00:00Z","end_time":"2031-03-01T00:00:00Z",)",
                   R"("step":"hour","vin":"BAND-X","buckets":[)",
                   with(Empty("2031-03-01T00:00:00Z"), bands(none, none, none)), "]}\n"));
  const std::string x = GetJSON(
      "/cost/fleet/series?from=2031-03-01&to=2031-03-02&step=hour&vin=BAND-X&breakdown=band");
  EXPECT_NE(x.find(with(Bucket("2031-03-01T00:00:00Z", "0.25", "0.0625", "0.1875", 1, 1),
                        bands(none, none, band("0.25", "0.0625", 1, 1)))),
            std::string::npos)
      << x;
  EXPECT_NE(x.find(with(Bucket("2031-03-01T01:00:00Z", "0.25", "0.0625", "0.1875", 1, 1),
                        bands(band("0.25", "0.0625", 1, 1), none, none))),
            std::string::npos)
      << x;
  // An empty breakdown is none: the series as without it.
  EXPECT_EQ(GetJSON("/cost/fleet/series?from=2031-03-01&to=2031-03-02&breakdown="),
            GetJSON("/cost/fleet/series?from=2031-03-01&to=2031-03-02"));
}

TEST_F(CostApiTest, SeriesDefaultsAndRefusals) {
  // The default range is the last 30 days in the process's zone: 31 UTC days, with the three
  // recent samples in them.
  const std::string body = GetJSON("/cost/fleet/series");
  const std::optional<std::string> start = Field(body, "start_time");
  ASSERT_TRUE(start && ParseLocal(*start)) << body;
  const std::regex bucket(
      R"re(\{"start":"\d{4}-\d\d-\d\dT00:00:00Z",[^}]*"sample_count":(\d+)\})re");
  int buckets = 0, samples = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), bucket);
       it != std::sregex_iterator(); ++it) {
    ++buckets;
    samples += std::stoi((*it)[1]);
  }
  EXPECT_EQ(buckets, 31) << body;
  EXPECT_EQ(samples, 3) << body;

  struct Case {
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"step=week", "invalid step: must be hour or day\n"},
      {"step=HOUR", "invalid step: must be hour or day\n"},
      {"step=hours&from=2024-03-01", "invalid step: must be hour or day\n"},
      {"step=hour&from=2023-01-01&to=2024-03-01",
       "range too long: 10201 buckets of one hour, at most 10000 a request (choose a shorter "
       "range or step=day)\n"},
      {"from=1990-01-01&to=2024-03-01",
       "range too long: 12479 buckets of one day, at most 10000 a request (choose a shorter "
       "range)\n"},
      {"breakdown=bands", "invalid breakdown: must be band\n"},
      {"breakdown=Band&step=hour", "invalid breakdown: must be band\n"},
      {"breakdown=vin&format=csv", "invalid breakdown: must be band\n"},
      {"from=2024-03-02&to=2024-03-01", "invalid range: from is after to\n"},
      {"from=2024-03-02&to=2024-03-01&step=hour&format=csv", "invalid range: from is after to\n"},
  };
  const size_t mark = SyncLog();
  for (const Case& c : cases) {
    const HttpResponse res = Get(absl::StrCat("/cost/fleet/series?", c.query));
    EXPECT_EQ(res.status, 400) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << c.query;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << c.query;
  }
  EXPECT_EQ(ErrorLinesBetween(mark, SyncLog()), 0u) << "a refused request is not logged";
  // An empty step is an absent one.
  EXPECT_EQ(Field(GetJSON("/cost/fleet/series?from=2024-03-01&to=2024-03-02&step="), "step"),
            "day");
}

TEST_F(CostApiTest, BandsByLatestFootprint) {
  EXPECT_EQ(GetJSON("/cost/fleet/bands?from=2031-03-01&to=2031-03-02"),
            R"({"start_time":"2031-03-01T00:00:00Z","end_time":"2031-03-02T00:00:00Z",)"
            R"("bands":[{"band":"low","vehicle_count":3},{"band":"medium","vehicle_count":1},)"
            R"({"band":"high","vehicle_count":1}]})"
            "\n");
  // Before BAND-X and BAND-H1 changed band.
  const std::string early = GetJSON("/cost/fleet/bands?from=2031-03-01&to=2031-03-01");
  EXPECT_NE(early.find(R"("bands":[{"band":"low","vehicle_count":0},{"band":"medium",)"
                       R"("vehicle_count":0},{"band":"high","vehicle_count":0}]})"),
            std::string::npos)
      << early;
  // The range holds every vehicle once, wherever its footprint: L01..L12 (0.5 cores) are
  // nearest the high band.
  EXPECT_NE(GetJSON("/cost/fleet/bands?from=2024-04-01&to=2024-04-02")
                .find(R"({"band":"high","vehicle_count":12})"),
            std::string::npos);
}

// Every answer of the API port, whatever its kind, tells the browser not to sniff its type
// and not to keep it; the dashboard's files keep their own cache rule.
TEST_F(CostApiTest, EveryAnswerIsNeitherSniffedNorKept) {
  struct Case {
    std::string method, target;
    int status;
    const char* cache_control;
  };
  const std::vector<Case> cases = {
      {"GET", "/cost/vin/ABC123?from=2024-03-01&to=2024-03-02", 200, "no-store"},
      {"GET", "/cost/vin/ABC123?from=2024-03-01&to=2024-03-02&format=csv", 200, "no-store"},
      {"GET", "/cost/fleet?from=2024-03-01&to=2024-03-02", 200, "no-store"},
      {"GET", "/cost/summary?format=csv", 200, "no-store"},
      {"GET", "/cost/comparison", 200, "no-store"},
      {"GET", "/cost/fleet/series?from=2024-03-01&to=2024-03-02", 200, "no-store"},
      {"GET", "/cost/fleet/bands?format=csv", 200, "no-store"},
      {"GET", "/cost/fleet?format=xml", 400, "no-store"},
      {"GET", "/cost/vin/NO-SUCH-VIN", 500, "no-store"},
      {"POST", "/cost/fleet", 405, "no-store"},
      {"GET", "/nowhere", 404, "no-store"},
      {"GET", "/cost/vin", 301, "no-store"},
      {"GET", "/ui/app.js", 200, "no-cache"},
  };
  for (const Case& c : cases) {
    const HttpResponse res = Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.HeaderCount("X-Content-Type-Options"), 1u) << c.target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(res.HeaderCount("Cache-Control"), 1u) << c.target;
    EXPECT_EQ(res.Header("Cache-Control"), c.cache_control) << c.target;
  }
}

// The dashboard's routes beside the API's, and the answers of the paths around them.
TEST_F(CostApiTest, DashboardRoutes) {
  const HttpResponse root = Get("/ui");
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.Header("Location"), "/ui/");
  EXPECT_EQ(Get("/ui?from=2024-03-01").Header("Location"), "/ui/?from=2024-03-01");
  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/ui/", 200, "text/html; charset=utf-8"},
      {"/ui/?from=2024-03-01", 200, "text/html; charset=utf-8"},
      {"/ui/app.js", 200, "text/javascript; charset=utf-8"},
      {"/ui/chart.js", 200, "text/javascript; charset=utf-8"},
      {"/ui/app.css", 200, "text/css; charset=utf-8"},
      {"/ui/nothing.js", 404, "text/plain; charset=utf-8"},
      {"/cost/fleet/", 404, "text/plain; charset=utf-8"},
      {"/cost/fleet/series/", 404, "text/plain; charset=utf-8"},
      {"/cost/fleet/other", 404, "text/plain; charset=utf-8"},
      {"/UI/", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const HttpResponse res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n") << c.target;
    }
  }
  EXPECT_NE(Get("/ui/").body.find("<canvas id=\"cost-chart\""), std::string::npos);
}

// A process in UTC writes its default ends with "Z".
TEST_F(CostApiTest, DefaultEndInUTCProcess) {
  std::unique_ptr<e2e::Service> utc(Start("UTC"));
  ASSERT_NE(utc, nullptr);
  const HttpResponse res = Do("GET", "/cost/fleet?from=2024-03-01", utc.get());
  EXPECT_EQ(res.status, 200);
  const std::optional<std::string> to = Field(res.body, "end_time");
  ASSERT_TRUE(to) << res.body;
  EXPECT_TRUE(std::regex_match(*to, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{1,9}Z)")))
      << *to;
  // The sample times stay in the store's zone.
  const HttpResponse vin = Do("GET", "/cost/vin/ABC123?from=2024-03-01&to=2024-03-02", utc.get());
  EXPECT_EQ(vin.body, std::string(kAbc) + "\n");
}

}  // namespace
