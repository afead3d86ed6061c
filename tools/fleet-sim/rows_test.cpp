/*
 * Checks planning and row building separately: the PlanColumns tests compare whole plans or the
 * start of error texts, while the MessageRow test passes a handwritten plan and so doesn't depend
 * on PlanColumns.
 */
#include "tools/fleet-sim/rows.h"

#include <gtest/gtest.h>

namespace fleetsim {
namespace {

// Upper-case VIN must match the lower-case known name, and each known column must get its own
// fill.
TEST(PlanColumns, TheDemoTable) {
  auto plan = PlanColumns({"VIN", "timestamp", "speed_kmh", "battery_soc_pct", "odometer_km",
                           "latitude", "longitude", "firmware_version"},
                          {"LowCardinality(String)", "DateTime", "Float64", "Float64", "Float64",
                           "Float64", "Float64", "LowCardinality(String)"});
  // Has to stop the test on failure, because reading *plan while it holds an error is undefined
  // behaviour.
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (std::vector<Fill>{Fill::kVin, Fill::kTimestamp, Fill::kSpeedKmh,
                                      Fill::kBatterySocPct, Fill::kOdometerKm, Fill::kLatitude,
                                      Fill::kLongitude, Fill::kFirmware}));
}

// Covers both routes to kTimestamp: ts gets it through its type alone, Timestamp through its name,
// which also satisfies the required column.
TEST(PlanColumns, OtherTablesGetEmptyValuesOfTheirTypes) {
  auto plan = PlanColumns(
      {"event_id", "vin", "ts", "Timestamp", "payload", "note", "speed_kmh", "seq", "delta", "n",
       "code"},
      {"UInt64", "FixedString(17)", "DateTime('UTC')", "DateTime64(3)", "String",
       "LowCardinality(Nullable(String))", "UInt32", "UInt32", "Int32", "Int64", "Float32"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (std::vector<Fill>{Fill::kZeroUInt64, Fill::kVin, Fill::kTimestamp,
                                      Fill::kTimestamp, Fill::kEmptyText, Fill::kNullText,
                                      Fill::kZeroUInt32,  // a known name of another type
                                      Fill::kZeroUInt32, Fill::kZeroInt32, Fill::kZeroInt64,
                                      Fill::kZeroFloat}));
}

TEST(PlanColumns, TablesTheSimulatorCannotFill) {
  struct Case {
    std::vector<std::string> names, types;
    // Only the start of the message is needed, so "want DateTime" also accepts the longer "want
    // DateTime or DateTime64".
    const char* want;
  } cases[] = {
      {{"timestamp"}, {"DateTime"}, "the table has no VIN column"},
      {{"VIN"}, {"String"}, "the table has no timestamp column"},
      {{"VIN", "timestamp"},
       {"UInt64", "DateTime"},
       "column VIN has type UInt64, want a text type"},
      {{"VIN", "timestamp"},
       {"String", "String"},
       "column timestamp has type String, want DateTime"},
      {{"VIN", "timestamp", "tags"},
       {"String", "DateTime", "Array(String)"},
       "column tags has type Array(String), which the simulator cannot fill"},
      {{"VIN", "timestamp", "x"}, {"String", "DateTime", "Nullable(Float64)"}, "column x has type"},
      {{"VIN"}, {"String", "DateTime"}, "the server sent a malformed schema"},
  };
  for (const Case& c : cases) {
    auto plan = PlanColumns(c.names, c.types);
    ASSERT_FALSE(plan) << c.want;
    // With start position 0, rfind can match only at the beginning, so it returns 0 for a prefix
    // and npos otherwise.
    EXPECT_EQ(plan.error().rfind(c.want, 0), 0u) << plan.error();
  }
}

// std::get throws if the value holds another type, so each check below covers the C++ type as well
// as the content.
TEST(MessageRow, CarriesTheVehicle) {
  Vehicle v;
  v.vin = "WBA3A5C51CF256985";
  v.speed_kmh = 87.34;
  v.battery_soc_pct = 55.55;
  v.odometer_km = 12345.67891;
  v.latitude = 48.1234567;
  v.longitude = 11.7654321;
  v.firmware = "5.0.2";
  timeutil::Instant at{absl::FromUnixSeconds(1709251200), timeutil::LocalZone()};
  // The order differs from the enum's, which shows that values follow the plan.
  std::vector<Fill> plan = {Fill::kTimestamp,  Fill::kVin,      Fill::kSpeedKmh, Fill::kNullText,
                            Fill::kZeroUInt64, Fill::kFirmware, Fill::kLatitude, Fill::kOdometerKm};
  auto row = MessageRow(plan, v, at);
  // Stops on a size mismatch, as the indexing below would otherwise run past the end.
  ASSERT_EQ(row.size(), plan.size());
  EXPECT_EQ(std::get<timeutil::Instant>(row[0]).time, at.time);
  EXPECT_EQ(std::get<std::string>(row[1]), v.vin);
  // 87.34 is rounded to 873 steps of 0.1, and that product need not equal the literal 87.3
  // exactly, hence the tolerance.
  EXPECT_NEAR(std::get<double>(row[2]), 87.3, 1e-9);
  EXPECT_FALSE(std::get<std::optional<std::string>>(row[3]).has_value());
  EXPECT_EQ(std::get<uint64_t>(row[4]), 0u);
  EXPECT_EQ(std::get<std::string>(row[5]), "5.0.2");
  // The seventh decimal is rounded away, 48.1234567 becoming 48.123457; the odometer likewise
  // keeps three decimals.
  EXPECT_NEAR(std::get<double>(row[6]), 48.123457, 1e-9);
  EXPECT_NEAR(std::get<double>(row[7]), 12345.679, 1e-9);
}

}  // namespace
}  // namespace fleetsim
