// The service binary off a trusted network, against real ClickHouse servers that speak the
// native protocol over TLS only, with certificates made by openssl for this run: it collects
// and answers every report over TLS to both stores, with the passwords read from files; its
// API speaks HTTPS only and asks for a bearer token, revoked by editing the token file; its
// certificate is rotated under it; and no password or token shows in its log, its metrics
// or its --help. Stores it cannot trust, or that speak the other language, fail every
// statement with the reason in the log and nothing stored.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/pki.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testutil::HttpClient;

constexpr char kLocalPassword[] = "l0cal-Pa55-not-for-logs";
constexpr char kRemotePassword[] = "rem0te-Pa55-not-for-logs";
constexpr char kToken[] = "tok-7f3a9c1e5b2d4806";
constexpr char kSecondToken[] = "tok-second-0c5e9b71";
constexpr int kVehicles = 7;

// A users file with "default" (no password) and `user` with `password`.
std::string UsersWithPassword(const std::string& user, const std::string& password) {
  const auto entry = [](const std::string& name, const std::string& pass) {
    return "<" + name + "><password>" + pass +
           "</password><networks><ip>::/0</ip></networks><profile>default</profile>"
           "<quota>default</quota></" +
           name + ">";
  };
  return "<yandex><profiles><default></default></profiles><users>" + entry("default", "") +
         entry(user, password) + "</users><quotas><default></default></quotas></yandex>\n";
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Polls `cond` every 100 ms for up to `limit`.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  for (const Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class TlsServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testutil::Pki();
    if (!pki_->ok()) return;
    dir_ = pki_->dir();
    // Started side by side: each takes a second or two.
    auto local = std::async(std::launch::async, [] {
      // TLS only, and only for clients with a certificate from the CA.
      return new testutil::ClickHouseServer("UTC", UsersWithPassword("writer", kLocalPassword),
                                            {.cert = pki_->server().cert,
                                             .key = pki_->server().key,
                                             .client_ca = pki_->ca(),
                                             .client_cert = pki_->client().cert,
                                             .client_key = pki_->client().key,
                                             .only = true});
    });
    auto remote = std::async(std::launch::async, [] {
      return new testutil::ClickHouseServer(
          "UTC", UsersWithPassword("reader", kRemotePassword),
          {.cert = pki_->server().cert, .key = pki_->server().key, .only = true});
    });
    local_ = local.get();
    remote_ = remote.get();
    if (!local_->ok() || !remote_->ok()) return;
    remote_->Client(
        "CREATE TABLE vehicle_signal (VIN String, timestamp DateTime) ENGINE = MergeTree() "
        "ORDER BY (VIN, timestamp)");
    // In the latest 15-minute window that has ended, which the service collects at start.
    remote_->Client("INSERT INTO vehicle_signal SELECT concat('TLSVIN', toString(number % " +
                    std::to_string(kVehicles) + ")), toDateTime(" +
                    std::to_string(std::time(nullptr) / 900 * 900 - 300) +
                    " + number % 200) FROM system.numbers LIMIT 500");

    WriteFile(dir_ + "/local.pass", std::string(kLocalPassword) + "\n");
    WriteFile(dir_ + "/remote.pass", kRemotePassword);  // no line feed: both forms are read
    WriteFile(dir_ + "/tokens", std::string("# the API's tokens\n") + kToken + "\n");
    std::filesystem::copy_file(pki_->server().cert, dir_ + "/api.pem");
    std::filesystem::copy_file(pki_->server().key, dir_ + "/api.key");

    service_ = new e2e::Service(Env());
    service_->UseHttps(pki_->ca());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete remote_;
    delete local_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(local_->ok());
    ASSERT_TRUE(remote_->ok());
    ASSERT_TRUE(service_->Ready());
  }

  static testutil::Env Env() {
    return {
        {"CLICKHOUSE_HOST", "localhost"},
        {"CLICKHOUSE_PORT", std::to_string(local_->tcp_port_secure())},
        {"CLICKHOUSE_SECURE", "true"},
        {"CLICKHOUSE_CA_FILE", pki_->ca()},
        {"CLICKHOUSE_CERT_FILE", pki_->client().cert},
        {"CLICKHOUSE_KEY_FILE", pki_->client().key},
        {"CLICKHOUSE_USER", "writer"},
        {"CLICKHOUSE_PASS_FILE", dir_ + "/local.pass"},
        {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
        {"REMOTE_CLICKHOUSE_PORT", std::to_string(remote_->tcp_port_secure())},
        {"REMOTE_CLICKHOUSE_SECURE", "true"},
        {"REMOTE_CLICKHOUSE_CA_FILE", pki_->ca()},
        {"REMOTE_CLICKHOUSE_USER", "reader"},
        {"REMOTE_CLICKHOUSE_PASS_FILE", dir_ + "/remote.pass"},
        {"API_TOKENS_FILE", dir_ + "/tokens"},
        {"TLS_CERT_FILE", dir_ + "/api.pem"},
        {"TLS_KEY_FILE", dir_ + "/api.key"},
        {"HTTP_HEADER_TIMEOUT_SECONDS", "2"},
        {"LOG_LEVEL", "debug"},
        // The windows of the last hour: the one that holds the messages also when a window
        // ended between seeding them and the start.
        {"COLLECTOR_BACKFILL_HOURS", "1"},
    };
  }

  static constexpr std::chrono::seconds kCollected{60};
  static std::string CollectedLine() {
    return "Collected and stored cost metrics for " + std::to_string(kVehicles) + " VINs";
  }

  // One request over HTTPS with `headers`.
  static std::optional<testutil::HttpResponse> Ask(const std::string& target,
                                                   const std::string& headers) {
    HttpClient c(service_->port(), testutil::TlsClient{.ca_file = pki_->ca()});
    if (!c.ok()) return std::nullopt;
    return c.RoundTrip(e2e::Request("GET", target, headers));
  }
  static std::string Bearer(std::string_view token) {
    return "Authorization: Bearer " + std::string(token) + "\r\n";
  }

  static inline testutil::Pki* pki_ = nullptr;
  static inline std::string dir_;
  static inline testutil::ClickHouseServer* local_ = nullptr;
  static inline testutil::ClickHouseServer* remote_ = nullptr;
  static inline e2e::Service* service_ = nullptr;
};

TEST_F(TlsServiceTest, CollectsAndAnswersEveryReportOverTlsToBothStores) {
  ASSERT_TRUE(service_->process().WaitForLine(CollectedLine(), kCollected));
  EXPECT_EQ(local_->Client("SELECT count(), uniqExact(vin) FROM vin_cost_metrics"),
            std::to_string(kVehicles) + "\t" + std::to_string(kVehicles) + "\n");
  service_->SetRequestHeaders(Bearer(kToken));
  const std::vector<std::pair<std::string, std::string>> reports = {
      {"/cost/vin/TLSVIN3", "\"vin\":\"TLSVIN3\""},
      {"/cost/fleet", "\"vehicle_count\":" + std::to_string(kVehicles)},
      {"/cost/summary?period=week", "\"vehicle_count\":" + std::to_string(kVehicles)},
      {"/cost/comparison", "\"vehicle_count\":" + std::to_string(kVehicles)},
      {"/cost/fleet/series?step=hour", "\"sample_count\":" + std::to_string(kVehicles)},
      {"/cost/fleet/bands", "\"band\":\"low\",\"vehicle_count\":" + std::to_string(kVehicles)},
      {"/cost/fleet?format=csv", "TLSVIN"},
  };
  for (const auto& [target, expected] : reports) {
    SCOPED_TRACE(target);
    const testutil::HttpResponse res = service_->Get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_THAT(res.body, HasSubstr(expected));
  }
  service_->SetRequestHeaders("");
}

// Every API route needs a token, and a 401 is counted under its route; the dashboard's page
// and the health port need none. A token taken out of the file is refused within a look at
// the file (every 5 s), and at once after SIGHUP; a bad edit keeps the tokens in force.
TEST_F(TlsServiceTest, TokensAreAskedForAndRevokedByEditingTheFile) {
  // The vehicle's report answers 200 once its window is stored.
  ASSERT_TRUE(service_->process().WaitForLine(CollectedLine(), kCollected));
  for (const char* target : {"/cost/fleet", "/cost/vin/TLSVIN1", "/cost/fleet/series"}) {
    SCOPED_TRACE(target);
    for (const std::string& headers : {std::string(), Bearer("not-the-token"),
                                       std::string("Authorization: Basic dG9rOng=\r\n")}) {
      auto res = Ask(target, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(res->Header("WWW-Authenticate"), "Bearer realm=\"cost\"");
      EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->body, "Unauthorized\n");
    }
    auto good = Ask(target, Bearer(kToken));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
  }
  auto page = Ask("/ui/", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  HttpClient health(service_->health_port());
  auto metrics = health.RoundTrip(e2e::Request("GET", "/metrics"));
  ASSERT_TRUE(metrics) << health.error();
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body,
              HasSubstr("cost_http_requests_total{listener=\"api\",route=\"/cost/fleet\","
                        "code=\"401\"} 3"));

  // Revoked by editing the file: refused within a look at it.
  std::size_t mark = service_->LogMark();
  WriteFile(dir_ + "/tokens", std::string(kSecondToken) + "\n");
  const Clock::time_point edited = Clock::now();
  EXPECT_TRUE(Within(std::chrono::seconds(8), [&] {
    auto res = Ask("/cost/fleet", Bearer(kToken));
    return res && res->status == 401;
  }));
  EXPECT_LE(Clock::now() - edited, std::chrono::seconds(7));
  EXPECT_TRUE(
      service_->LogLineAfter(mark, ".*\"tokens\":1,.*\"message\":\"API tokens reloaded\".*"));
  auto second = Ask("/cost/fleet", Bearer(kSecondToken));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // A bad edit: one error line, the token in force still answers.
  mark = service_->LogMark();
  WriteFile(dir_ + "/tokens", std::string(kSecondToken) + "\nnot a token\n");
  EXPECT_TRUE(service_->LogLineAfter(
      mark,
      ".*\"level\":\"error\".*line 2 is not a bearer token.*"
      "\"message\":\"Failed to reload the API tokens, the ones in force stay\".*"));
  second = Ask("/cost/fleet", Bearer(kSecondToken));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // SIGHUP: read at once, without waiting for the next look.
  WriteFile(dir_ + "/tokens", std::string(kToken) + "\n" + kSecondToken + "\n");
  service_->process().Signal(SIGHUP);
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] {
    auto res = Ask("/cost/fleet", Bearer(kToken));
    return res && res->status == 200;
  }));
}

// Only HTTPS is spoken: a plain request is closed without an answer, and so is a client that
// sends nothing within the header time-out of its connection. A new certificate in the files
// is served without a restart, and a connection made before it goes on.
TEST_F(TlsServiceTest, HttpsOnlyAndACertificateRotatedWithoutARestart) {
  HttpClient plain(service_->port());
  ASSERT_TRUE(plain.Send(e2e::Request("GET", "/cost/fleet")));
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_EQ(plain.Pending().find("HTTP/"), std::string::npos);

  const int silent = testutil::ConnectLoopback(service_->port());
  ASSERT_GE(silent, 0);
  const Clock::time_point connected = Clock::now();

  EXPECT_EQ(testutil::PeerCertificateSerial(service_->port()), 1001u);
  HttpClient before(service_->port(), testutil::TlsClient{.ca_file = pki_->ca()});
  ASSERT_TRUE(before.RoundTrip(e2e::Request("GET", "/cost/fleet", Bearer(kToken))))
      << before.error();
  const std::size_t mark = service_->LogMark();
  const testutil::Pki::Pair next = pki_->IssueServer("api-next", 4242);
  std::filesystem::copy_file(next.cert, dir_ + "/api.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(next.key, dir_ + "/api.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(Within(std::chrono::seconds(8),
                     [&] { return testutil::PeerCertificateSerial(service_->port()) == 4242; }));
  EXPECT_TRUE(service_->LogLineAfter(mark, ".*\"message\":\"API certificate reloaded\".*"));
  auto res = before.RoundTrip(e2e::Request("GET", "/cost/fleet", Bearer(kToken)));
  ASSERT_TRUE(res) << "the connection made before the rotation was dropped: " << before.error();
  EXPECT_EQ(res->status, 200);

  // The silent connection was closed at the header time-out (2 s) from its accept.
  char byte;
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
  EXPECT_LE(Clock::now() - connected, std::chrono::seconds(9));
  close(silent);
}

// Neither password nor token shows anywhere the service writes: its log (debug lines
// included, and the lines of a failed login), its metrics, its --help.
TEST_F(TlsServiceTest, NoSecretInTheLogTheMetricsOrHelp) {
  // A login that fails: the remote's password is given to the local store's user.
  const std::string wrong = dir_ + "/wrong.pass";
  WriteFile(wrong, kRemotePassword);
  testutil::Env env = Env();
  for (auto& [name, value] : env) {
    if (name == "CLICKHOUSE_PASS_FILE") value = wrong;
  }
  e2e::Service failing(env);
  ASSERT_TRUE(failing.Ready());
  ASSERT_TRUE(failing.process().WaitForLine("Failed to create tables"));
  ASSERT_TRUE(failing.process().WaitForLine("Failed to read the collected windows"));

  HttpClient health(service_->health_port());
  auto metrics = health.RoundTrip(e2e::Request("GET", "/metrics"));
  ASSERT_TRUE(metrics);
  testutil::Process help(COST_EXECUTABLE, {}, {"--help"});
  ASSERT_EQ(help.Wait(), 0);
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"log", service_->process().Output()},
      {"log of a failed login", failing.process().Output()},
      {"metrics", metrics->body},
      {"--help", help.Output()},
  };
  for (const auto& [what, text] : outputs) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(text.empty());
    for (const char* secret : {kLocalPassword, kRemotePassword, kToken, kSecondToken}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(failing.process().Output(), HasSubstr("Wrong password"));
}

// The password files at start-up: read once as their content without a final line feed,
// and any fault ends the start-up with one fatal line that names the variable, never the
// secret, and status 2, before any store is dialled.
TEST(PasswordFileTest, FaultsEndTheStartUpNamingTheVariable) {
  testutil::Pki pki;  // only for a folder of its own
  ASSERT_TRUE(pki.ok());
  const std::string pass = pki.dir() + "/pass";
  WriteFile(pass, "s3cret-in-a-file\n");
  struct Case {
    testutil::Env env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"CLICKHOUSE_PASS_FILE", pki.dir() + "/missing"}},
       "CLICKHOUSE_PASS_FILE=\\\"" + pki.dir() +
           "/missing\\\": must be a file that can be read (No such file or directory)"},
      {{{"REMOTE_CLICKHOUSE_PASS_FILE", pki.dir()}},
       "REMOTE_CLICKHOUSE_PASS_FILE=\\\"" + pki.dir() +
           "\\\": must be a file that can be read (Is a directory)"},
      {{{"CLICKHOUSE_PASS", "s3cret-in-a-file"}, {"CLICKHOUSE_PASS_FILE", pass}},
       "CLICKHOUSE_PASS_FILE=\\\"" + pass + "\\\": must be empty while CLICKHOUSE_PASS is set"},
      {{{"API_TOKENS_FILE", pass + ".none"}}, "API_TOKENS_FILE=\\\""},
      {{{"CLICKHOUSE_CA_FILE", pass}}, "must be empty unless CLICKHOUSE_SECURE is true"},
      {{{"TLS_CERT_FILE", pass}}, "TLS_CERT_FILE=\\\"" + pass + "\\\": must be set together"},
  };
  e2e::StoreStandIn store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    testutil::Env env = c.env;
    env.push_back({"CLICKHOUSE_HOST", "127.0.0.1"});
    env.push_back({"CLICKHOUSE_PORT", std::to_string(store.port())});
    testutil::Process p(COST_EXECUTABLE, env);
    ASSERT_EQ(p.Wait(), 2);
    const std::vector<std::string> lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"level\":\"fatal\""));
    EXPECT_THAT(lines[0], HasSubstr(c.expected));
    EXPECT_THAT(lines[0], HasSubstr("\"message\":\"Invalid setting\""));
    EXPECT_THAT(lines[0], Not(HasSubstr("s3cret-in-a-file")));
  }
  EXPECT_FALSE(store.Dialled());
}

// A store the service cannot trust, or that speaks the other language: every statement fails
// with the reason in the log, and nothing is stored.
TEST(StoreTlsFaultTest, EachFaultIsLoggedWithItsReasonAndNothingIsStored) {
  testutil::Pki pki;
  ASSERT_TRUE(pki.ok());
  auto both = std::async(std::launch::async, [&] {
    return std::make_unique<testutil::ClickHouseServer>(
        "UTC", "", testutil::ClickHouseTls{.cert = pki.server().cert, .key = pki.server().key});
  });
  testutil::ClickHouseServer misnamed(
      "UTC", "", {.cert = pki.wrong_name().cert, .key = pki.wrong_name().key, .only = true});
  std::unique_ptr<testutil::ClickHouseServer> server = both.get();
  ASSERT_TRUE(server->ok());
  ASSERT_TRUE(misnamed.ok());
  server->Client(
      "CREATE DATABASE fleet; CREATE TABLE fleet.vehicle_signal (VIN String, timestamp "
      "DateTime) ENGINE = MergeTree() ORDER BY VIN");
  // A vehicle of the latest window, which a service that could reach its local store would
  // price at once.
  server->Client("INSERT INTO fleet.vehicle_signal VALUES ('FAULTVIN1', toDateTime(" +
                 std::to_string(std::time(nullptr) / 900 * 900 - 60) + "))");

  struct Case {
    std::string name;
    testutil::Env local;  // how the local store is reached
    std::string reason;
  };
  const auto tls = [&](int port, const std::string& ca) {
    return testutil::Env{{"CLICKHOUSE_HOST", "127.0.0.1"},
                         {"CLICKHOUSE_PORT", std::to_string(port)},
                         {"CLICKHOUSE_SECURE", "true"},
                         {"CLICKHOUSE_CA_FILE", ca}};
  };
  const std::vector<Case> cases = {
      {"a certificate from another CA", tls(server->tcp_port_secure(), pki.other_ca()),
       "certificate verify failed"},
      {"a certificate for another host", tls(misnamed.tcp_port_secure(), pki.ca()),
       "certificate verify failed: IP address mismatch"},
      {"TLS against the plain port", tls(server->tcp_port(), pki.ca()), "wrong version number"},
      {"plain text against the TLS port",
       {{"CLICKHOUSE_HOST", "127.0.0.1"},
        {"CLICKHOUSE_PORT", std::to_string(server->tcp_port_secure())}},
       "does this port take TLS only?"},
  };
  // Side by side: each waits for its first collection.
  std::vector<std::unique_ptr<e2e::Service>> services;
  for (const Case& c : cases) {
    testutil::Env env = c.local;
    env.push_back({"CLICKHOUSE_DB", "default"});
    env.push_back({"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"});
    env.push_back({"REMOTE_CLICKHOUSE_PORT", std::to_string(server->tcp_port())});
    env.push_back({"REMOTE_CLICKHOUSE_DB", "fleet"});
    services.push_back(std::make_unique<e2e::Service>(env));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    e2e::Service& s = *services[i];
    const auto created = s.process().WaitForLine("Failed to create tables");
    ASSERT_TRUE(created);
    EXPECT_THAT(*created, HasSubstr(cases[i].reason));
    // The collector, which learns what is due from the local store, fails there too.
    const auto collector = s.process().WaitForLine("Failed to read the collected windows");
    ASSERT_TRUE(collector);
    EXPECT_THAT(*collector, HasSubstr(cases[i].reason));
  }
  EXPECT_EQ(server->Client("EXISTS TABLE default.vin_cost_metrics"), "0\n");
}

}  // namespace
