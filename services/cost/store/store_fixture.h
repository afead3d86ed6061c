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

}  // namespace store::fixture
