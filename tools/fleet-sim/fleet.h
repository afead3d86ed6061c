// The simulated fleet: vehicles with real-looking VINs, each with a message rate at its
// busiest (in one activity band there) and a day as a real fleet's vehicles have one:
// commuters busy mornings and evenings and parked between, delivery vans out during working
// hours on working days, all-day vehicles (taxis, buses) on the road around the clock with a
// quieter night; each is used or left parked on a given day, and starts its day earlier or
// later. So its band changes over the day, it sends nothing while parked, and a month of its
// cost differs from its neighbour's. A flat day (DayPattern::kFlat) keeps every vehicle at
// its busiest rate at all times, for checks that count messages.
//
// Everything here is deterministic for a given seed, so the steady mode, the back-fill and
// the listing of one set of flags describe the same vehicles, days included.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"

namespace fleetsim {

// A vehicle's band is the cost model's band of its messages in one collector window; the
// simulator names it by records::BandShortName ("low", "mid", "high").

// Messages per second per vehicle, one value per band (indexed by records::BandIndex).
struct BandRates {
  std::array<double, 3> per_vehicle = {0.05, 0.5, 2.5};  // 45, 450 and 2250 per window
  double& operator[](records::Band b) { return per_vehicle[records::BandIndex(b)]; }
  double operator[](records::Band b) const { return per_vehicle[records::BandIndex(b)]; }
};

// Relative shares of the bands; any non-negative weights with a positive sum.
struct Mix {
  std::array<double, 3> share = {5, 3, 2};
  double operator[](records::Band b) const { return share[records::BandIndex(b)]; }
};

// How many of `vehicles` fall in each band: proportional to the mix, the rounding
// remainders going to the largest fractions (ties to the lower band), so the counts add up.
std::array<int, 3> SplitByMix(int vehicles, const Mix& mix);

// Scales every band's per-vehicle rate by one factor so that the whole fleet (`counts`
// vehicles per band) sends `total` messages per second.
BandRates ScaleToTotal(const BandRates& base, const std::array<int, 3>& counts, double total);

// A rate band whose vehicles would not land in that band at the collector (the spread of
// per-vehicle rates included); empty when every band keeps its vehicles.
std::vector<std::string> BandWarnings(const BandRates& rates, const std::array<int, 3>& counts);

// How a vehicle is used over its days.
enum class Usage { kCommuter, kDelivery, kAllDay };
// "commuter", "delivery", "all-day".
std::string_view UsageName(Usage u);

// kReal: the daily life above; kFlat: every vehicle at its busiest rate, always.
enum class DayPattern { kReal, kFlat };

struct Vehicle {
  std::string vin;
  records::Band band = records::Band::kLow;  // the band at its busiest
  double rate = 0;                           // messages per second at its busiest
  Usage usage = Usage::kCommuter;
  uint64_t day_seed = 0;  // which days it is used, when it starts them and how much it drives
  double keenness = 1;    // its chance of being used on a day, relative to its usage's
  // Telemetry the messages carry; moved along by Drive.
  double latitude = 0, longitude = 0, heading = 0;  // degrees
  double speed_kmh = 0;
  double odometer_km = 0;
  double battery_soc_pct = 0;
  std::string firmware;
  double phase = 0;  // fraction of a message already due, so vehicles don't send in step

  // Messages in one full collector window at this vehicle's busiest rate.
  uint64_t MessagesPerWindow() const;
};

// Spread of per-vehicle rates around their band's rate: a factor skewed to the band's own
// rate, in [1 - kRateSpread, 1 + kRateSpread] for the low and mid bands, up to kBusiestFactor
// for the high band (a few vehicles send several times the band's rate).
inline constexpr double kRateSpread = 0.4;
inline constexpr double kBusiestFactor = 4;

// The fraction (0 to 1) of its busiest rate that `v` sends at `t`: its usage's daily curve in
// the fleet's local time (UTC+1), shifted by up to an hour either way and scaled by 0.5 to 1
// on each day, on the days it is used, and 0 on the others; always 1 for a flat day.
double Activity(const Vehicle& v, absl::Time t, DayPattern day);
// Messages `v` sends in [from, to) (rounded to a whole number).
uint64_t MessagesBetween(const Vehicle& v, absl::Time from, absl::Time to, DayPattern day);

// `vehicles` vehicles split by `mix` by their band at their busiest, the low band first;
// rates are the band's rate times a per-vehicle factor; a usage each (55 % commuters, 30 %
// delivery vans, 15 % all-day). VINs are unique within one fleet (up to kMaxVehicles).
std::vector<Vehicle> MakeFleet(int vehicles, const Mix& mix, const BandRates& rates, uint64_t seed);
inline constexpr int kMaxVehicles = 100000;

// A 17-character VIN of the allowed alphabet (digits and capitals without I, O and Q), with a
// valid check digit at position 9, made from `seed` and `index`; distinct indexes below
// one million give distinct VINs.
std::string MakeVin(uint64_t seed, int index);
// The check digit that position 9 of `vin` must hold ('0'-'9' or 'X'); '?' for a VIN that is
// not 17 characters of the allowed alphabet.
char VinCheckDigit(std::string_view vin);

// Advances a vehicle's telemetry by `seconds` of driving (or standing, or charging).
void Drive(Vehicle& v, double seconds, uint64_t& rng);

// The cost sample the collector writes at `at` for a VIN that sent `messages` in the window
// before it, one sample every `interval` (the collector's own pricing).
records::CostRecord PriceSample(const std::string& vin, uint64_t messages,
                                const timeutil::Instant& at, absl::Duration interval);

// A fast deterministic generator: the next 64-bit value, and a double in [0, 1).
uint64_t NextRandom(uint64_t& state);
double NextUnit(uint64_t& state);

}  // namespace fleetsim
