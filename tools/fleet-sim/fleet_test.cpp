/*
 * Checks the simulated fleet without a server: its VINs, its split into bands, its activity over
 * days and weeks, the price of its samples and its telemetry while driving. Most tests build a
 * fleet with MakeFleet from a fixed seed, so the limits they check are repeatable. Message counts
 * come from MessagesBetween over 15-minute windows and then go to costmodel::BandOf for a band or
 * to PriceSample for a cost. FleetWindow adds up one window over the vehicles, MonthCosts adds up
 * a month of windows for each vehicle, and both count from kMonday. No test changes state that
 * another one reads, so they can run in any order.
 */
#include "tools/fleet-sim/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace fleetsim {
namespace {

using records::Band;

TEST(Vin, CheckDigitOfKnownVins) {
  // The textbook example of the check digit, and the all-ones VIN whose digit is 1.
  EXPECT_EQ(VinCheckDigit("1M8GDM9AXKP042788"), 'X');
  // The position weights of the standard add up to 89 when each character counts 1, and 89 modulo
  // 11 is 1.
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
      // The alphabet leaves out I, O and Q, which a VIN may not contain.
      EXPECT_EQ(v.vin.find_first_not_of("0123456789ABCDEFGHJKLMNPRSTUVWXYZ"), std::string::npos)
          << v.vin;
      // The check digit is the ninth character, index 8.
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
    // Exact equality of doubles is right here: the same seed has to repeat the same arithmetic.
    EXPECT_EQ(a[i].rate, b[i].rate);
    EXPECT_EQ(a[i].band, b[i].band);
    EXPECT_NE(a[i].vin, c[i].vin);
  }
}

TEST(Fleet, SplitByMixAddsUpAndFollowsTheShares) {
  // Shares are rounded down first and the vehicles left over go to the largest remainders. For 11
  // at 0.1:0.6:0.3 the shares are 1.1, 6.6 and 3.3, which gives 1, 6 and 3, and the last vehicle
  // goes to the mid band.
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
    // A Band serves as an index here: 0 is low, 1 mid and 2 high, the order of the expected
    // counts.
    ++counts[static_cast<int>(v.band)];
    // The count at a vehicle's busiest decides, so each vehicle's own variation around the band's
    // rate must not carry it over a limit.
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
  // The scaled rates are 0.1, 1 and 5 messages a second, and 150 times 0.1 plus 90 times 1 plus 60
  // times 5 is 405.
  for (int b = 0; b < 3; ++b) sum += counts[b] * scaled.per_vehicle[b];
  EXPECT_NEAR(sum, 405, 1e-9);
  // One factor applies to all bands, so the ratio between them survives the scaling.
  EXPECT_NEAR(scaled[Band::kHigh] / scaled[Band::kLow], 50, 1e-9);
  // At twice the rate the busiest low-band vehicles pass 100 messages per window and the
  // busiest mid-band ones 1000; the high band stays high.
  auto warnings = BandWarnings(scaled, counts);
  ASSERT_EQ(warnings.size(), 2u);
  // rfind with position 0 tests for a prefix, which leaves the rest of the warning's wording free.
  EXPECT_EQ(warnings[0].rfind("low-band vehicles send 54 to 126 messages", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("mid-band vehicles send 540 to 1260 messages", 0), 0u) << warnings[1];
  // A band without vehicles is never a problem.
  EXPECT_TRUE(BandWarnings(scaled, {0, 0, 60}).empty());
}

// 2024-03-04, a Monday, 00:00 in the fleet's local time (UTC+1).
const absl::Time kMonday = absl::FromUnixSeconds(1709506800);

// Messages of the whole fleet in the 15 minutes before each local hour `hour` of `day`.
uint64_t FleetWindow(const std::vector<Vehicle>& fleet, absl::Time day, int hour) {
  uint64_t n = 0;
  absl::Time at = day + absl::Hours(hour);
  for (const Vehicle& v : fleet)
    n += MessagesBetween(v, at - absl::Minutes(15), at, DayPattern::kReal);
  return n;
}

// Cloud cost of each vehicle over 30 days of 15-minute samples, priced as the back-fill does.
std::vector<double> MonthCosts(const std::vector<Vehicle>& fleet, DayPattern day) {
  // The costs come in the order of the fleet, one per vehicle.
  std::vector<double> costs;
  for (const Vehicle& v : fleet) {
    double sum = 0;
    // A day has 96 quarter hours. k starts at 1 because each window ends at `at`, so the first one
    // covers 00:00 to 00:15 and the last ends exactly 30 days after kMonday.
    for (int k = 1; k <= 30 * 96; ++k) {
      absl::Time at = kMonday + absl::Minutes(15) * k;
      uint64_t n = MessagesBetween(v, at - absl::Minutes(15), at, day);
      // A silent window adds nothing to the sum, just as the back-fill writes no sample for it.
      if (n > 0) {
        sum += PriceSample(v.vin, n, {at, timeutil::UTCZone()}, absl::Minutes(15)).cloud_cost_usd;
      }
    }
    costs.push_back(sum);
  }
  return costs;
}

TEST(Day, TheFleetHasADailyRhythmAndQuietWeekends) {
  auto fleet = MakeFleet(300, Mix{}, BandRates{}, 1);
  uint64_t night = FleetWindow(fleet, kMonday, 3), morning = FleetWindow(fleet, kMonday, 8),
           midday = FleetWindow(fleet, kMonday, 13);
  EXPECT_LT(night * 5, morning) << night << " at 03:00, " << morning << " at 08:00";
  EXPECT_LT(midday, morning);
  EXPECT_GT(night, 0u) << "the all-day vehicles drive at night";
  // Sunday morning: most commuters and nearly every delivery van stay parked.
  EXPECT_LT(FleetWindow(fleet, kMonday + absl::Hours(24 * 6), 9) * 2,
            FleetWindow(fleet, kMonday, 9));
}

TEST(Day, VehiclesComeAndGoAndChangeBand) {
  auto fleet = MakeFleet(300, Mix{}, BandRates{}, 1);
  int come_and_go = 0, change_band = 0, never = 0;
  for (const Vehicle& v : fleet) {
    bool parked = false, driving = false;
    std::set<Band> bands;
    for (int k = 1; k <= 7 * 96; ++k) {
      absl::Time at = kMonday + absl::Minutes(15) * k;
      uint64_t n = MessagesBetween(v, at - absl::Minutes(15), at, DayPattern::kReal);
      (n == 0 ? parked : driving) = true;
      // A count of 0 would be taken for the low band, so parked windows are left out. Otherwise a
      // high-band vehicle that merely parks would count as changing its band.
      if (n > 0) bands.insert(costmodel::BandOf(n));
      // One message of tolerance, since a window can catch one more than the average, depending on
      // where its edges fall.
      EXPECT_LE(n, v.MessagesPerWindow() + 1) << v.vin << ": more than at its busiest";
    }
    // The conditions are added as 0 or 1, so each counter ends up as a number of vehicles out of
    // 300.
    come_and_go += parked && driving;
    change_band += bands.size() > 1;
    never += !driving;
  }
  EXPECT_LE(never, 6) << "vehicles that never drive in a week: a few, as in a real fleet";
  EXPECT_GT(come_and_go, 250);
  EXPECT_GT(change_band, 60);
}

TEST(Day, AMonthCostsEachVehicleItsOwnAmount) {
  auto fleet = MakeFleet(300, Mix{}, BandRates{}, 1);
  std::vector<double> costs = MonthCosts(fleet, DayPattern::kReal);
  std::vector<double> sorted = costs;
  // Sorting through reverse iterators puts the largest first, so front() is the dearest vehicle
  // and back() the cheapest.
  std::sort(sorted.rbegin(), sorted.rend());
  // The ten most expensive vehicles all differ, and the fleet spans a wide range.
  EXPECT_EQ(std::set<double>(sorted.begin(), sorted.begin() + 10).size(), 10u);
  EXPECT_GT(sorted.front(), 5 * sorted.back());
  EXPECT_GT(sorted.back(), 0) << "a vehicle without a single sample in a month";
  // A flat day prices every vehicle of a band alike, the fault this model is there to avoid.
  std::vector<double> flat = MonthCosts(fleet, DayPattern::kFlat);
  // Exact comparison works because each vehicle of a band adds the same price the same number of
  // times, which ends in the very same double.
  EXPECT_EQ(std::set<double>(flat.begin(), flat.end()).size(), 3u);
}

TEST(Day, TheSeedFixesEveryDay) {
  auto a = MakeFleet(100, Mix{}, BandRates{}, 5);
  auto b = MakeFleet(100, Mix{}, BandRates{}, 5);
  auto c = MakeFleet(100, Mix{}, BandRates{}, 6);
  int differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].usage, b[i].usage);
    // Steps of five hours share no factor with 24, so the samples reach different hours of the
    // day. They give 34 moments per vehicle and 3400 comparisons for the fleet.
    for (int h = 0; h < 24 * 7; h += 5) {
      absl::Time at = kMonday + absl::Hours(h);
      ASSERT_EQ(Activity(a[i], at, DayPattern::kReal), Activity(b[i], at, DayPattern::kReal));
      differ += Activity(a[i], at, DayPattern::kReal) != Activity(c[i], at, DayPattern::kReal);
    }
  }
  EXPECT_GT(differ, 1000);
}

TEST(Fleet, RatesAreSkewedWithAFewVeryBusyVehicles) {
  auto fleet = MakeFleet(2000, Mix{}, BandRates{}, 1);
  std::array<int, 3> usages{};
  std::vector<double> high;
  for (const Vehicle& v : fleet) {
    ++usages[static_cast<int>(v.usage)];
    // Dividing by the band's rate leaves the vehicle's own factor, where 1 means exactly the
    // band's rate.
    if (v.band == Band::kHigh) high.push_back(v.rate / BandRates{}[Band::kHigh]);
  }
  std::sort(high.begin(), high.end());
  // The middle of the sorted factors is the median, which a few very busy vehicles hardly move,
  // unlike a mean.
  EXPECT_NEAR(high[high.size() / 2], 1, 0.05);  // most near the band's rate
  EXPECT_GT(high.back(), 2);                    // a few send several times as much
  EXPECT_LE(high.back(), kBusiestFactor);
  EXPECT_NEAR(usages[0], 1100, 80);  // 55 % commuters
  EXPECT_NEAR(usages[1], 600, 70);   // 30 % delivery vans
  EXPECT_NEAR(usages[2], 300, 50);   // 15 % all-day
}

TEST(PriceSample, MatchesTheCollectorsPricesPerBand) {
  timeutil::Instant at{absl::FromUnixSeconds(1709251200), timeutil::UTCZone()};
  // The message counts sit on both sides of each limit, 100 and 101, then 1000 and 1001. Mid-band
  // prices are 1.5 times the low ones and high-band prices twice; `exact` marks the rows that must
  // match to the last bit.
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
  // One random state runs through all vehicles, so changing their number or order changes the
  // trips of those that follow.
  uint64_t rng = 42;
  for (Vehicle& v : fleet) {
    double start_lat = v.latitude, start_lon = v.longitude, odometer = v.odometer_km;
    bool moved = false;
    for (int s = 0; s < 24 * 3600; s += 10) {
      Drive(v, 10, rng);
      // Compared with the step before and not with the start, so the odometer may not fall back
      // even once in the 8640 steps.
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
