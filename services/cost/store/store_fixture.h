// Stores for tests on throwaway servers, as the collector and start-up meet them: a fresh
// database, the local tables made the way start-up makes them, and the fleet's remote table
// with messages in it. For the store's own suites, the collector's cycles and the binary's
// end-to-end tests alike.
//
//   testutil::ClickHouseServer server;
//   const std::string fleet = store::fixture::FreshDatabase(server, "fleet");
//   store::fixture::CreateSignalTable(server, fleet + ".vehicle_signal");
//   store::fixture::SeedMessages(server, fleet + ".vehicle_signal", "VIN1", 150, now - 600, 540);
//   const std::string local = store::fixture::FreshDatabase(server, "local");
//   const store::Store s(testutil::OpenConn(server, local), testutil::OpenConn(server, fleet));
//   ASSERT_TRUE(store::fixture::CreateLocalTables(s));
//   ASSERT_TRUE(store::fixture::StoreSamples(s, {{"VIN1", at, 0.05, 0.1, 0.001375, 0.00035, 1}}));
//   auto activity = store::fixture::ReadActivity(s, from, to);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/records/records.h"
#include "services/cost/store/store.h"

namespace store::fixture {

// Database `name` on `server`, empty (whatever an earlier run left there is dropped); `name`.
std::string FreshDatabase(testutil::ClickHouseServer& server, const std::string& name);

// Both local tables through `store`'s local handle, ON CLUSTER when the store has a cluster,
// as start-up creates them. A failure carries the store's error text; *created (when given)
// gets what the creation did.
::testing::AssertionResult CreateLocalTables(const Store& store,
                                             internal::TableCreation* created = nullptr);

// Writes `samples` into vin_cost_metrics as a collection does: one writer from
// Store::OpenCostRecordWriter, the samples written, then closed. A failure carries the
// store's error text.
::testing::AssertionResult StoreSamples(const Store& store,
                                        std::span<const records::CostRecord> samples);

// What a whole activity stream gave: its rows in the order they came, and how many it left
// out as unreadable.
struct Activity {
  std::vector<records::VinActivity> rows;
  uint64_t skipped = 0;
  SkippedRows skipped_by_reason;
  std::string first_skip_error;  // the text of what was wrong with the first row left out
};

// Store::StreamActiveVins over `from`..`to` read to its end, block by block as a collection
// reads it; the error of the statement or of the stream when either fails, never the rows
// that came before it.
std::expected<Activity, errors::Error> ReadActivity(const Store& store, timeutil::Instant from,
                                                    timeutil::Instant to);

// The fleet's table `table` ("db.vehicle_signal") on `server`, with the columns the fleet
// writes: VIN, timestamp, signal_name, value.
void CreateSignalTable(testutil::ClickHouseServer& server, const std::string& table);

// `count` "speed" messages of `vin` into `table`, message i at `first` + i % `spread`
// seconds (Unix time).
void SeedMessages(testutil::ClickHouseServer& server, const std::string& table,
                  const std::string& vin, int count, int64_t first, int spread);

// A handle to database `database` on the loopback server at `port`, as user "default"
// without a password.
HandleConfig HandleOn(int port, const std::string& database = "default");

// Success when `got` is `want` to 1e-9 of the larger, as two stores' sums of the same costs
// are (they add in other orders).
::testing::AssertionResult Near(double got, double want);

// A test failure, naming `what`, for each field of `got` that is not `want`'s: times and
// counts exactly, sums and averages Near.
void ExpectSameVin(const records::VinCostSummary& got, const records::VinCostSummary& want,
                   const std::string& what);

// A test failure for each answer of `a` over `from`..`to` that is not `b`'s: the fleet
// summary with every vehicle ranked, a page of the ranking and the totals without one, the
// VIN summary of each of `vins`, the series by day and by hour with the band breakdown (of
// the fleet and of vins[0]), the VIN listings of a few prefixes and the latest bands.
// Returns the samples the fleet summary counted, so that a test can tell it saw data.
uint64_t ExpectSameReports(const Store& a, const Store& b, timeutil::Instant from,
                           timeutil::Instant to, const std::vector<std::string>& vins);

}  // namespace store::fixture
