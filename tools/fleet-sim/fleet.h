// The simulated fleet: vehicles with real-looking VINs, each in one activity band with a
// steady message rate, and the cost samples the collector would write for them.
//
// Everything here is deterministic for a given seed, so the steady mode, the back-fill and
// the listing of one set of flags describe the same vehicles.
#pragma once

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

struct Vehicle {
  std::string vin;
  records::Band band = records::Band::kLow;
  double rate = 0;  // messages per second
  // Telemetry the messages carry; moved along by Drive.
  double latitude = 0, longitude = 0, heading = 0;  // degrees
  double speed_kmh = 0;
  double odometer_km = 0;
  double battery_soc_pct = 0;
  std::string firmware;
  double phase = 0;  // fraction of a message already due, so vehicles don't send in step

  // Messages in one full collector window at this vehicle's rate.
  uint64_t MessagesPerWindow() const;
};

// Spread of per-vehicle rates around their band's rate: factor in [1 - kRateSpread, 1 +
// kRateSpread].
inline constexpr double kRateSpread = 0.4;

// `vehicles` vehicles split by `mix`, the low band first; rates are the band's rate times a
// per-vehicle factor. VINs are unique within one fleet (up to kMaxVehicles).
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
