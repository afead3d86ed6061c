// The fleet-sim binary against a real ClickHouse server: what it writes, how it refuses
// tables it cannot fill, and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_split.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/ports.h"

// POSIX leaves it to the program to declare environ. Sim hands it to posix_spawn so that the child
// runs with the test's own environment.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so a caller that needs the content has to
// check for that. While a child is still writing, the result is whatever has reached the file so
// far.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// fleet-sim with `args`, standard output and error together in a file.
class Sim {
 public:
  // Starts the process at once and returns without waiting for it. FLEET_SIM_BIN is both the path
  // to run and argv[0].
  explicit Sim(std::vector<std::string> args) {
    char tmpl[] = "/tmp/fleet-sim-test-XXXXXX";
    // mkstemp overwrites the X's in place, so the template must be a writable array and the path
    // is copied only after the call.
    int fd = mkstemp(tmpl);
    out_path_ = tmpl;
    std::vector<std::string> argv = {FLEET_SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // These pointers lead into the strings of argv, so argv must be complete before this loop and
    // must live until the spawn returns.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors 1 and 2 become copies of one open file and share its write position, so neither
    // stream overwrites the other.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    // A pid_ of 0 stands for "no child to wait for": after a failed spawn Wait returns -1 at once
    // and the destructor kills nothing.
    if (posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The child holds its own copies by now, and the test reads the output by path.
    close(fd);
  }
  ~Sim() {
    // Covers a child that outlived its time limit. The waitpid after the kill reaps it, so no
    // zombie stays behind while the other tests run.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
  }

  // The exit status once it has ended, -1 when killed by a signal or not done in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the process id may be given to another process, so it is forgotten here and
        // the destructor cannot kill a stranger.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The child is polled before the clock is checked, so one that has just ended still yields
      // its status. On a timeout pid_ stays set and the destructor ends the child.
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Waits until the output holds `text`; false when the process ended or time ran out first.
  bool AwaitOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Output() const { return ReadFile(out_path_); }

 private:
  pid_t pid_ = 0;
  std::string out_path_;
};

// Empty lines are skipped because the output ends in a newline, but empty fields are kept so that
// column positions hold: "a\t\tb\n" is one row of three fields.
std::vector<std::vector<std::string>> Rows(const std::string& tsv) {
  std::vector<std::vector<std::string>> rows;
  for (absl::string_view line : absl::StrSplit(tsv, '\n', absl::SkipEmpty())) {
    std::vector<std::string> row;
    for (absl::string_view f : absl::StrSplit(line, '\t')) row.emplace_back(f);
    rows.push_back(std::move(row));
  }
  return rows;
}

// EXPECT rather than ASSERT, since an ASSERT returns without a value and so cannot stand in a
// function that returns a double.
double Num(const std::string& s) {
  double v = NAN;
  EXPECT_TRUE(absl::SimpleAtod(s, &v)) << s;
  return v;
}

struct Listed {
  std::string band;
  uint64_t per_window = 0;
};

// The fleet of `flags` as fleet-sim --list prints it, by VIN.
std::map<std::string, Listed> ListFleet(std::vector<std::string> flags) {
  // The flags came in by value, so the caller can pass its own list on to the real run without
  // --list in it.
  flags.insert(flags.begin(), "--list");
  Sim list(flags);
  // The listing is complete only once the process has ended, so Output is read after Wait.
  EXPECT_EQ(list.Wait(), 0);
  std::map<std::string, Listed> fleet;
  for (absl::string_view line : absl::StrSplit(list.Output(), '\n', absl::SkipEmpty())) {
    std::vector<std::string> f = absl::StrSplit(line, ' ');
    EXPECT_EQ(f.size(), 4u) << line;  // VIN, band, messages per window, usage
    // EXPECT_EQ only records the failure. Without this the short line would be indexed past its
    // end.
    if (f.size() != 4) continue;
    uint64_t n = 0;
    EXPECT_TRUE(absl::SimpleAtoi(f[2], &n)) << line;
    // A VIN listed twice would overwrite its first entry and leave the map smaller than the fleet,
    // which a check of the map's size brings to light.
    fleet[f[0]] = Listed{f[1], n};
  }
  return fleet;
}

// Both limits belong to the lower band: 100 is low, 101 mid, 1000 still mid and 1001 high.
std::string BandOf(uint64_t messages) {
  return messages > 1000 ? "high" : messages > 100 ? "mid" : "low";
}

class FleetSimTest : public ::testing::Test {
 protected:
  // One server serves the whole suite and its tables outlive each test. The tests therefore write
  // to different tables or databases; a new one that shares a table would disturb the row counts
  // checked here.
  static void SetUpTestSuite() {
    server_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    ASSERT_TRUE(server_->ok());
    server_->Client("CREATE DATABASE IF NOT EXISTS fleet");
    std::string ddl =
        ReadFile(std::string(COST_SOURCE_DIR) + "/tools/fleet-sim/vehicle_signal.sql");
    ASSERT_FALSE(ddl.empty());
    // Everything before the first "vehicle_signal" in the file is replaced, which puts the table
    // into the fleet database whatever the file's own CREATE clause says. If the word is absent,
    // substr throws.
    server_->Client("CREATE TABLE fleet." + ddl.substr(ddl.find("vehicle_signal")));
    // The local table as the service creates it, without the TTL this server rejects.
    server_->Client(
        "CREATE TABLE vin_cost_metrics (vin String, timestamp DateTime, cpu_cores Float64, "
        "memory_gb Float64, cloud_cost_usd Float64, onprem_cost_usd Float64, pod_count UInt32) "
        "ENGINE = MergeTree() ORDER BY (vin, timestamp)");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<testutil::ClickHouseServer> server_;
};
std::unique_ptr<testutil::ClickHouseServer> FleetSimTest::server_;

TEST_F(FleetSimTest, SteadyModeKeepsEveryVehicleInItsBand) {
  // A flat day: every vehicle at its busiest, so its messages per window are known.
  std::vector<std::string> fleet_flags = {"--vehicles", "60", "--mix", "1:1:1",
                                          "--seed",     "11", "--day", "flat"};
  // The listing and the run below get the same flags, seed included, so the listed VINs and counts
  // are what the table must hold.
  auto fleet = ListFleet(fleet_flags);
  ASSERT_EQ(fleet.size(), 60u);
  std::map<std::string, int> bands;
  for (auto& [vin, l] : fleet) ++bands[l.band];
  EXPECT_EQ(bands, (std::map<std::string, int>{{"high", 20}, {"low", 20}, {"mid", 20}}));

  // Read before the start and again after the end, so the two values bracket each clock reading
  // the program makes in between.
  auto started = static_cast<int64_t>(time(nullptr));
  std::vector<std::string> args = fleet_flags;
  // The duration lets steady mode end by itself with status 0, with no signal needed.
  args.insert(args.end(), {"--addr", server_->addr(), "--database", "fleet", "--duration", "3s"});
  Sim sim(args);
  ASSERT_EQ(sim.Wait(), 0) << sim.Output();
  auto finished = static_cast<int64_t>(time(nullptr));
  EXPECT_NE(sim.Output().find("fleet-sim: history written: "), std::string::npos) << sim.Output();
  EXPECT_NE(sim.Output().find("fleet-sim: stopped after "), std::string::npos) << sim.Output();

  // The checks below index the fields in the order of this SELECT, from r[0] for the VIN to r[12]
  // for the firmware version. Times are fetched as Unix seconds so that they compare as numbers.
  auto rows = Rows(server_->Client(
      "SELECT VIN, count(), toUnixTimestamp(min(timestamp)), toUnixTimestamp(max(timestamp)), "
      "uniqExact(timestamp), min(speed_kmh), max(speed_kmh), min(battery_soc_pct), "
      "max(battery_soc_pct), min(latitude), max(longitude), min(odometer_km), "
      "any(firmware_version) FROM fleet.vehicle_signal GROUP BY VIN FORMAT TSV"));
  // GROUP BY gives one row per VIN, so equal sizes together with the lookup of each VIN below
  // prove that every listed vehicle wrote something.
  ASSERT_EQ(rows.size(), fleet.size());
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 13u);
    ASSERT_TRUE(fleet.contains(r[0])) << "unknown VIN " << r[0];
    const Listed& l = fleet[r[0]];
    auto count = static_cast<uint64_t>(Num(r[1]));
    // The history holds one window's messages; the steady seconds add a few at most.
    double rate = l.per_window / 900.0;
    EXPECT_GE(count, l.per_window) << r[0];
    // Five seconds of messages are allowed for a three-second run. With 90 per window the rate is
    // 0.1, ceil(0.5) is 1, and the limit is 90 + 1 + 1 = 92.
    EXPECT_LE(count, l.per_window + static_cast<uint64_t>(std::ceil(rate * 5)) + 1) << r[0];
    EXPECT_EQ(BandOf(count), l.band) << r[0] << " sent " << count;
    // The history reaches back 900 seconds from the run's start. The extra second is slack for
    // timestamps cut to whole seconds.
    EXPECT_GE(Num(r[2]), started - 900 - 1) << r[0];
    EXPECT_LE(Num(r[3]), finished) << r[0];
    // Spread over the window, not bunched in one second.
    EXPECT_GE(Num(r[4]), std::min<double>(count, 10)) << r[0];
    EXPECT_GE(Num(r[5]), 0);
    EXPECT_LE(Num(r[6]), 130);
    EXPECT_GE(Num(r[7]), 0);
    EXPECT_LE(Num(r[8]), 100);
    EXPECT_GT(Num(r[9]), 40);
    EXPECT_LT(Num(r[10]), 20);
    EXPECT_GT(Num(r[11]), 0);
    EXPECT_FALSE(r[12].empty());
  }
}

TEST_F(FleetSimTest, BackfillWritesTheCollectorsSamples) {
  std::vector<std::string> fleet_flags = {"--vehicles", "30", "--seed", "5", "--day", "flat"};
  auto fleet = ListFleet(fleet_flags);
  auto before = static_cast<int64_t>(time(nullptr));
  std::vector<std::string> args = fleet_flags;
  args.insert(args.end(), {"--backfill", "1d", "--interval", "1h", "--addr", server_->addr(),
                           "--database", "default"});
  Sim sim(args);
  ASSERT_EQ(sim.Wait(), 0) << sim.Output();
  // One day at one hour is 24 cycles, and 24 times 30 vehicles is 720. The flat day matters here:
  // a vehicle silent in some window would get no sample for it.
  EXPECT_NE(sim.Output().find("fleet-sim: back-filled 720 samples for 30 vehicles"),
            std::string::npos)
      << sim.Output();
  auto after = static_cast<int64_t>(time(nullptr));

  // Cores and memory are amounts and do not grow with the interval, only the two costs do: a
  // low-band quarter hour costs 0.001375 in the cloud, so an hour costs 0.0055.
  struct Price {
    double cpu, memory, cloud, onprem;
  };
  // Hourly samples are priced for an hour: four times the 15-minute prices.
  const std::map<std::string, Price> prices = {{"low", {0.05, 0.1, 0.0055, 0.0014}},
                                               {"mid", {0.075, 0.15, 0.00825, 0.0021}},
                                               {"high", {0.1, 0.2, 0.011, 0.0028}}};
  // uniqExact over the four price columns counts distinct combinations. Only because it must be 1
  // does any() stand for all of a vehicle's samples.
  auto rows = Rows(server_->Client(
      "SELECT vin, count(), toUnixTimestamp(min(timestamp)), toUnixTimestamp(max(timestamp)), "
      "uniqExact(timestamp), uniqExact(cpu_cores, memory_gb, cloud_cost_usd, onprem_cost_usd), "
      "any(cpu_cores), any(memory_gb), any(cloud_cost_usd), any(onprem_cost_usd), "
      "min(pod_count), max(pod_count) FROM vin_cost_metrics GROUP BY vin FORMAT TSV"));
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 12u);
    ASSERT_TRUE(fleet.contains(r[0])) << r[0];
    EXPECT_EQ(r[1], "24") << r[0];
    // Hourly, the newest one interval before the run.
    EXPECT_EQ(Num(r[3]) - Num(r[2]), 23 * 3600) << r[0];
    // The newest sample lies one hour before the run's own clock reading, which falls between
    // before and after.
    EXPECT_GE(Num(r[3]), before - 3600);
    EXPECT_LE(Num(r[3]), after - 3600);
    EXPECT_EQ(r[4], "24");
    EXPECT_EQ(r[5], "1") << "every sample of a vehicle has one price";
    const Price& p = prices.at(fleet[r[0]].band);
    // The expected prices are decimal literals while the program computes its own, so the last
    // binary digits may differ.
    EXPECT_NEAR(Num(r[6]), p.cpu, 1e-12) << r[0];
    EXPECT_NEAR(Num(r[7]), p.memory, 1e-12) << r[0];
    EXPECT_NEAR(Num(r[8]), p.cloud, 1e-12) << r[0];
    EXPECT_NEAR(Num(r[9]), p.onprem, 1e-12) << r[0];
    EXPECT_EQ(r[10], "1");
    EXPECT_EQ(r[11], "1");
  }
  // One timestamp per cycle for the whole fleet, as the collector stamps it.
  EXPECT_EQ(server_->Client("SELECT uniqExact(timestamp) FROM vin_cost_metrics"), "24\n");
}

TEST_F(FleetSimTest, RefusesTablesItCannotFill) {
  // One table without a VIN column, one with a column type that cannot be filled, and one with the
  // wrong columns for a back-fill.
  server_->Client(
      "CREATE TABLE fleet.no_vin (id UInt64, timestamp DateTime) ENGINE = Memory;"
      "CREATE TABLE fleet.flags (VIN String, timestamp DateTime, ignition UInt8) ENGINE = Memory;"
      "CREATE TABLE fleet.costs_v2 (vin String, timestamp DateTime, cost Float64) ENGINE = Memory");
  // want need only occur somewhere in the output. For the missing table it stops after "at ",
  // because the rest of that message is not fixed here.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--table", "no_vin"},
       "fleet-sim: cannot insert into fleet.no_vin at " + server_->addr() +
           ": the table has no VIN column"},
      {{"--table", "flags"},
       "fleet-sim: cannot insert into fleet.flags at " + server_->addr() +
           ": column ignition has type UInt8, which the simulator cannot fill"},
      {{"--table", "missing"}, "fleet-sim: cannot insert into fleet.missing at "},
      {{"--backfill", "1d", "--table", "costs_v2"},
       "fleet-sim: cannot back-fill fleet.costs_v2 at " + server_->addr() +
           ": its columns are (vin, timestamp, cost), want (vin, timestamp, cpu_cores, "
           "memory_gb, cloud_cost_usd, onprem_cost_usd, pod_count)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--addr", server_->addr(), "--database", "fleet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim(args);
    // Status 1 is a failure at run time, as opposed to the 2 for bad flags.
    EXPECT_EQ(sim.Wait(), 1) << sim.Output();
    EXPECT_NE(sim.Output().find(c.want), std::string::npos) << sim.Output();
  }
  // The refusal must come before the first insert, so the table stays empty.
  EXPECT_EQ(server_->Client("SELECT count() FROM fleet.no_vin"), "0\n");
}

TEST_F(FleetSimTest, AnUnreachableServerIsAClearError) {
  // A port nothing listens on: leased, so no other process starts a server on it meanwhile.
  testutil::PortLease closed;
  ASSERT_NE(closed.port(), 0);
  std::string addr = absl::StrCat("127.0.0.1:", closed.port());
  // Neither database nor table is given, so the message must name the defaults,
  // default.vehicle_signal.
  Sim sim({"--addr", addr});
  EXPECT_EQ(sim.Wait(), 1) << sim.Output();
  EXPECT_NE(
      sim.Output().find("fleet-sim: cannot insert into default.vehicle_signal at " + addr + ": "),
      std::string::npos)
      << sim.Output();
}

TEST_F(FleetSimTest, SigtermEndsSteadyModeAfterTheInsertInHand) {
  // Just the two columns VIN and timestamp: the program has to fit its rows to the table it finds.
  server_->Client(
      "CREATE DATABASE sig; CREATE TABLE sig.vehicle_signal (VIN String, timestamp DateTime) "
      "ENGINE = Memory");
  // Without history the run goes straight to steady mode, so the rows counted at the end can only
  // come from its ticks. A fleet of high-band vehicles makes messages likely within a second.
  Sim sim({"--addr", server_->addr(), "--database", "sig", "--history", "0", "--vehicles", "10",
           "--mix", "0:0:1", "--tick", "200ms"});
  // The signal should meet the steady loop and not the setup before it.
  ASSERT_TRUE(sim.AwaitOutput("fleet-sim: steady")) << sim.Output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sim.Signal(SIGTERM);
  // A process that the signal had killed would give -1, so 0 shows that it was caught and the run
  // ended in order.
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0) << sim.Output();
  EXPECT_NE(sim.Output().find("fleet-sim: stopped after "), std::string::npos) << sim.Output();
  EXPECT_NE(server_->Client("SELECT count() FROM sig.vehicle_signal"), "0\n");
}

TEST(FleetSimFlags, BadFlagsExitWithStatus2AndHelpWith0) {
  Sim bad({"--vehicles", "0"});
  EXPECT_EQ(bad.Wait(), 2);
  // The whole output is compared, so nothing else may be printed, on either stream.
  EXPECT_EQ(bad.Output(),
            "fleet-sim: invalid value \"0\" for --vehicles: want a whole number from 1 to 100000\n"
            "run fleet-sim --help for the flags\n");
  Sim help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Output().find("--backfill D"), std::string::npos) << help.Output();
}

}  // namespace
