#include "tools/fleet-sim/fleet.h"

#include <gtest/gtest.h>

#include <set>

namespace fleetsim {
namespace {

using records::Band;

TEST(Vin, CheckDigitOfKnownVins) {
  // The textbook example of the check digit, and the all-ones VIN whose digit is 1.
  EXPECT_EQ(VinCheckDigit("1M8GDM9AXKP042788"), 'X');
  EXPECT_EQ(VinCheckDigit("11111111111111111"), '1');
  EXPECT_EQ(VinCheckDigit("1M8GDM9AXKP04278"), '?');   // 16 characters
  EXPECT_EQ(VinCheckDigit("1M8GDM9AXKP04278I"), '?');  // I is not allowed
  EXPECT_EQ(VinCheckDigit("1M8GDM9AXKP04278o"), '?');
}

TEST(Vin, FleetVinsAreValidAndDistinct) {
  for (uint64_t seed : {1ULL, 7ULL, 123456789ULL}) {
    auto fleet = MakeFleet(5000, Mix{}, BandRates{}, seed);
    std::set<std::string> seen;
    for (const Vehicle& v : fleet) {
      ASSERT_EQ(v.vin.size(), 17u) << v.vin;
      EXPECT_EQ(v.vin.find_first_not_of("0123456789ABCDEFGHJKLMNPRSTUVWXYZ"), std::string::npos)
          << v.vin;
      EXPECT_EQ(VinCheckDigit(v.vin), v.vin[8]) << v.vin;
      seen.insert(v.vin);
    }
    EXPECT_EQ(seen.size(), fleet.size()) << "seed " << seed;
  }
}

TEST(Fleet, SameSeedSameFleetOtherSeedOtherVins) {
  auto a = MakeFleet(50, Mix{}, BandRates{}, 3);
  auto b = MakeFleet(50, Mix{}, BandRates{}, 3);
  auto c = MakeFleet(50, Mix{}, BandRates{}, 4);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].vin, b[i].vin);
    EXPECT_EQ(a[i].rate, b[i].rate);
    EXPECT_EQ(a[i].band, b[i].band);
    EXPECT_NE(a[i].vin, c[i].vin);
  }
}

TEST(Fleet, SplitByMixAddsUpAndFollowsTheShares) {
  struct Case {
    int vehicles;
    Mix mix;
    std::array<int, 3> want;
  } cases[] = {
      {300, Mix{{5, 3, 2}}, {150, 90, 60}},
      {10, Mix{{1, 1, 1}}, {4, 3, 3}},  // equal remainders: the lower band first
      {7, Mix{{0, 0, 1}}, {0, 0, 7}},
      {1, Mix{{5, 3, 2}}, {1, 0, 0}},
      {3, Mix{{1, 1, 2}}, {1, 1, 1}},  // 0.75, 0.75, 1.5
      {100, Mix{{1, 1, 0}}, {50, 50, 0}},
      {11, Mix{{0.1, 0.6, 0.3}}, {1, 7, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitByMix(c.vehicles, c.mix), c.want) << c.vehicles;
  }
}

TEST(Fleet, DefaultFleetKeepsEveryVehicleInItsBand) {
  auto fleet = MakeFleet(300, Mix{}, BandRates{}, 1);
  std::array<int, 3> counts{};
  for (const Vehicle& v : fleet) {
    ++counts[static_cast<int>(v.band)];
    EXPECT_EQ(costmodel::BandOf(v.MessagesPerWindow()), v.band)
        << v.vin << " " << v.MessagesPerWindow();
  }
  EXPECT_EQ(counts, (std::array<int, 3>{150, 90, 60}));
  EXPECT_TRUE(BandWarnings(BandRates{}, counts).empty());
}

TEST(Fleet, ScaleToTotalHitsTheTotalAndWarnsWhenBandsBlur) {
  std::array<int, 3> counts = {150, 90, 60};
  BandRates scaled = ScaleToTotal(BandRates{}, counts, 405);  // twice the default fleet rate
  double sum = 0;
  for (int b = 0; b < 3; ++b) sum += counts[b] * scaled.per_vehicle[b];
  EXPECT_NEAR(sum, 405, 1e-9);
  EXPECT_NEAR(scaled[Band::kHigh] / scaled[Band::kLow], 50, 1e-9);
  // At twice the rate the busiest low-band vehicles pass 100 messages per window and the
  // busiest mid-band ones 1000; the high band stays high.
  auto warnings = BandWarnings(scaled, counts);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("low-band vehicles send 54 to 126 messages", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("mid-band vehicles send 540 to 1260 messages", 0), 0u) << warnings[1];
  // A band without vehicles is never a problem.
  EXPECT_TRUE(BandWarnings(scaled, {0, 0, 60}).empty());
}

TEST(PriceSample, MatchesTheCollectorsPricesPerBand) {
  timeutil::Instant at{absl::FromUnixSeconds(1709251200), timeutil::UTCZone()};
  struct Case {
    uint64_t messages;
    double cpu, memory, cloud, onprem;
    bool exact;
  } cases[] = {
      {1, 0.05, 0.1, 0.001375, 0.00035, true},
      {100, 0.05, 0.1, 0.001375, 0.00035, true},
      {101, 0.075, 0.15, 0.0020625, 0.000525, false},
      {1000, 0.075, 0.15, 0.0020625, 0.000525, false},
      {1001, 0.1, 0.2, 0.00275, 0.0007, true},
  };
  for (const Case& c : cases) {
    records::CostRecord r = PriceSample("WVWZZZ1JZXW000001", c.messages, at, absl::Minutes(15));
    EXPECT_EQ(r.vin, "WVWZZZ1JZXW000001");
    EXPECT_EQ(r.timestamp.time, at.time);
    EXPECT_EQ(r.pod_count, 1u);
    if (c.exact) {
      EXPECT_EQ(r.cpu_cores, c.cpu) << c.messages;
      EXPECT_EQ(r.memory_gb, c.memory) << c.messages;
      EXPECT_EQ(r.cloud_cost_usd, c.cloud) << c.messages;
      EXPECT_EQ(r.onprem_cost_usd, c.onprem) << c.messages;
    } else {
      EXPECT_DOUBLE_EQ(r.cpu_cores, c.cpu) << c.messages;
      EXPECT_DOUBLE_EQ(r.memory_gb, c.memory) << c.messages;
      EXPECT_NEAR(r.cloud_cost_usd, c.cloud, 1e-15) << c.messages;
      EXPECT_NEAR(r.onprem_cost_usd, c.onprem, 1e-15) << c.messages;
    }
  }
}

TEST(Drive, TelemetryStaysPlausibleOverADay) {
  auto fleet = MakeFleet(20, Mix{}, BandRates{}, 9);
  uint64_t rng = 42;
  for (Vehicle& v : fleet) {
    double start_lat = v.latitude, start_lon = v.longitude, odometer = v.odometer_km;
    bool moved = false;
    for (int s = 0; s < 24 * 3600; s += 10) {
      Drive(v, 10, rng);
      ASSERT_GE(v.odometer_km, odometer);
      moved = moved || v.odometer_km > odometer;
      odometer = v.odometer_km;
      ASSERT_GE(v.battery_soc_pct, 0);
      ASSERT_LE(v.battery_soc_pct, 100);
      ASSERT_GE(v.speed_kmh, 0);
      ASSERT_LE(v.speed_kmh, 130);
    }
    EXPECT_TRUE(moved) << v.vin;
    // A day of city driving stays within a few hundred kilometres.
    EXPECT_LT(std::abs(v.latitude - start_lat), 10) << v.vin;
    EXPECT_LT(std::abs(v.longitude - start_lon), 15) << v.vin;
  }
}

}  // namespace
}  // namespace fleetsim
