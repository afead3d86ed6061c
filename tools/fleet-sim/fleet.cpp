#include "tools/fleet-sim/fleet.h"

#include <absl/strings/str_format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace fleetsim {

namespace {

using records::Band;

// Leaves out I, O and Q, for which Transliterate has no value, so a VIN built from these
// characters gets a real check digit.
constexpr std::string_view kVinAlphabet = "0123456789ABCDEFGHJKLMNPRSTUVWXYZ";
// World manufacturer identifiers of a few makes that build connected vehicles.
constexpr std::array<std::string_view, 10> kWmis = {"WVW", "WBA", "5YJ", "1FT", "JTD",
                                                    "VF1", "YV1", "SAL", "KMH", "ZFA"};
// Model-year codes 2019 to 2025.
constexpr std::string_view kYearCodes = "KLMNPRS";
constexpr std::array<std::string_view, 4> kFirmware = {"4.2.1", "4.3.0", "5.0.2", "5.1.0"};

// Value of a VIN character for the check digit.
int Transliterate(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPRSTUVWXYZ";
  static constexpr int kValues[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4,
                                    5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
  auto pos = kLetters.find(c);
  return pos == std::string_view::npos ? -1 : kValues[pos];
}

char Pick(std::string_view from, uint64_t& rng) { return from[NextRandom(rng) % from.size()]; }

// The collector's window in seconds: a vehicle's band follows from its messages in it.
double WindowSeconds() { return absl::ToDoubleSeconds(costmodel::kCollectionWindow); }

// A usage's share of its busiest rate at each whole hour of the local day (linear between).
struct DayCurve {
  std::array<double, 24> at_hour;
  // Chance that a vehicle of this usage is used on a weekday, a Saturday, a Sunday.
  double weekday, saturday, sunday;
};
constexpr DayCurve kCommuterDay = {{0,   0,    0,   0,   0,   0.05, 0.3, 0.9, 1,    0.5, 0.15, 0.1,
                                    0.2, 0.15, 0.1, 0.2, 0.6, 1,    0.9, 0.5, 0.25, 0.1, 0.05, 0},
                                   0.92,
                                   0.45,
                                   0.35};
constexpr DayCurve kDeliveryDay = {{0,   0,   0,   0,   0,   0,   0.1, 0.6,  1, 1, 0.9, 0.9,
                                    0.7, 0.9, 0.9, 0.8, 0.7, 0.5, 0.2, 0.05, 0, 0, 0,   0},
                                   0.97,
                                   0.5,
                                   0.05};
constexpr DayCurve kAllDayDay = {
    {0.35, 0.3, 0.25, 0.25, 0.3, 0.45, 0.7,  0.9,  1,    0.95, 0.9,  0.9,
     0.95, 0.9, 0.9,  0.95, 1,   1,    0.95, 0.85, 0.75, 0.65, 0.55, 0.45},
    0.98,
    0.95,
    0.95};

const DayCurve& CurveOf(Usage u) {
  switch (u) {
    case Usage::kCommuter:
      return kCommuterDay;
    case Usage::kDelivery:
      return kDeliveryDay;
    case Usage::kAllDay:
      break;
  }
  return kAllDayDay;
}

// The fleet's local time: around Munich, on standard time all year.
constexpr absl::Duration kLocalOffset = absl::Hours(1);

// A value in [0, 1) fixed by a vehicle's day seed, a day and what it decides.
double DayUnit(uint64_t day_seed, int64_t day, uint64_t what) {
  uint64_t state = day_seed ^ (static_cast<uint64_t>(day) * 0x9e3779b97f4a7c15ULL) ^ what;
  return NextUnit(state);
}

// A normally distributed value (mean 0, deviation 1), by Box and Muller.
double NextNormal(uint64_t& rng) {
  double u = 1 - NextUnit(rng);  // (0, 1]: the logarithm stays finite
  return std::sqrt(-2 * std::log(u)) * std::cos(2 * 3.14159265358979323846 * NextUnit(rng));
}

}  // namespace

uint64_t NextRandom(uint64_t& state) {
  // splitmix64: fixed output for a fixed seed on every platform.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// never rounds up to 1.
double NextUnit(uint64_t& state) { return static_cast<double>(NextRandom(state) >> 11) * 0x1p-53; }

// Rounds each share down, then hands out what is left by largest fraction. 7 vehicles at 5:3:2
// give 3.5, 2.1 and 1.4, so 3, 2, 1, and the one left goes to the low band: 4, 2, 1.
std::array<int, 3> SplitByMix(int vehicles, const Mix& mix) {
  double sum = mix.share[0] + mix.share[1] + mix.share[2];
  std::array<int, 3> counts{};
  std::array<double, 3> fraction{};
  int given = 0;
  for (int b = 0; b < 3; ++b) {
    double exact = vehicles * mix.share[b] / sum;
    counts[b] = static_cast<int>(std::floor(exact));
    fraction[b] = exact - counts[b];
    given += counts[b];
  }
  std::array<int, 3> order = {0, 1, 2};
  // The sort must be stable: equal fractions keep band order, which gives ties to the lower band.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return fraction[a] > fraction[b]; });
  for (int i = 0; given < vehicles; i = (i + 1) % 3, ++given) ++counts[order[i]];
  return counts;
}

BandRates ScaleToTotal(const BandRates& base, const std::array<int, 3>& counts, double total) {
  double fleet = 0;
  for (int b = 0; b < 3; ++b) fleet += counts[b] * base.per_vehicle[b];
  BandRates scaled = base;
  if (fleet <= 0) return scaled;
  for (double& r : scaled.per_vehicle) r *= total / fleet;
  return scaled;
}

std::vector<std::string> BandWarnings(const BandRates& rates, const std::array<int, 3>& counts) {
  std::vector<std::string> out;
  for (Band band : records::kBands) {
    if (counts[records::BandIndex(band)] == 0) continue;
    auto lo =
        static_cast<uint64_t>(std::llround(rates[band] * (1 - kRateSpread) * WindowSeconds()));
    auto hi =
        static_cast<uint64_t>(std::llround(rates[band] * (1 + kRateSpread) * WindowSeconds()));
    if (costmodel::BandOf(lo) == band && costmodel::BandOf(hi) == band) continue;
    out.push_back(absl::StrFormat(
        "%s-band vehicles send %d to %d messages per 15 minutes, so some are priced in "
        "another band (low up to 100, mid 101-1000, high above 1000)",
        std::string(records::BandShortName(band)), lo, hi));
  }
  return out;
}

uint64_t Vehicle::MessagesPerWindow() const {
  return static_cast<uint64_t>(std::llround(rate * WindowSeconds()));
}

std::string_view UsageName(Usage u) {
  switch (u) {
    case Usage::kCommuter:
      return "commuter";
    case Usage::kDelivery:
      return "delivery";
    case Usage::kAllDay:
      break;
  }
  return "all-day";
}

double Activity(const Vehicle& v, absl::Time t, DayPattern day) {
  if (day == DayPattern::kFlat) return 1;
  const DayCurve& curve = CurveOf(v.usage);
  double local_hours = absl::ToDoubleHours(t - absl::UnixEpoch() + kLocalOffset);
  auto day_number = static_cast<int64_t>(std::floor(local_hours / 24));
  int weekday = static_cast<int>(((day_number + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  double used = weekday < 5 ? curve.weekday : weekday == 5 ? curve.saturday : curve.sunday;
  if (DayUnit(v.day_seed, day_number, 2) >= used * v.keenness) return 0;
  double intensity = 0.5 + 0.5 * DayUnit(v.day_seed, day_number, 3);
  // The day's curve, moved by up to an hour either way (earlier or later than usual).
  double shift = 2 * DayUnit(v.day_seed, day_number, 1) - 1;
  double hour = std::fmod(local_hours - 24.0 * static_cast<double>(day_number) - shift + 24, 24.0);
  int lo = static_cast<int>(hour) % 24;
  double frac = hour - std::floor(hour);
  return intensity * (curve.at_hour[lo] * (1 - frac) + curve.at_hour[(lo + 1) % 24] * frac);
}

uint64_t MessagesBetween(const Vehicle& v, absl::Time from, absl::Time to, DayPattern day) {
  double seconds = absl::ToDoubleSeconds(to - from);
  if (seconds <= 0) return 0;
  if (day == DayPattern::kFlat) return static_cast<uint64_t>(std::llround(v.rate * seconds));
  // The curve is linear within an hour: the middle of each minute is close enough.
  int steps = std::max(1, static_cast<int>(std::ceil(seconds / 60)));
  double step = seconds / steps, sum = 0;
  for (int i = 0; i < steps; ++i) {
    sum += Activity(v, from + absl::Seconds(step * (i + 0.5)), day);
  }
  return static_cast<uint64_t>(std::llround(v.rate * step * sum));
}

std::string MakeVin(uint64_t seed, int index) {
  uint64_t rng = seed * 0x2545f4914f6cdd1dULL + static_cast<uint64_t>(index);
  std::string vin(kWmis[NextRandom(rng) % kWmis.size()]);
  for (int i = 0; i < 5; ++i) vin += Pick(kVinAlphabet, rng);  // descriptor
  vin += '0';                                                  // check digit
  vin += Pick(kYearCodes, rng);
  vin += Pick("ABCDEFGHJKLMNPRSTUVWXYZ", rng);  // plant
  // The serial is the index, offset by the seed, so a fleet never repeats a VIN.
  vin += absl::StrFormat("%06d", static_cast<int>((index + seed % 1000000) % 1000000));
  vin[8] = VinCheckDigit(vin);
  return vin;
}

char VinCheckDigit(std::string_view vin) {
  static constexpr int kWeights[17] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  if (vin.size() != 17) return '?';
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    int v = Transliterate(vin[i]);
    if (v < 0) return '?';
    sum += v * kWeights[i];
  }
  int digit = sum % 11;
  return digit == 10 ? 'X' : static_cast<char>('0' + digit);
}

std::vector<Vehicle> MakeFleet(int vehicles, const Mix& mix, const BandRates& rates,
                               uint64_t seed) {
  std::array<int, 3> counts = SplitByMix(vehicles, mix);
  std::vector<Vehicle> fleet;
  fleet.reserve(vehicles);
  uint64_t rng = seed ^ 0x6a09e667f3bcc909ULL;
  int index = 0;
  for (Band band : records::kBands) {
    for (int i = 0; i < counts[records::BandIndex(band)]; ++i, ++index) {
      Vehicle v;
      v.vin = MakeVin(seed, index);
      v.band = band;
      // Most vehicles near their band's rate, fewer far from it, and in the high band a long
      // tail of very busy ones.
      double hi = band == Band::kHigh ? kBusiestFactor : 1 + kRateSpread;
      v.rate = rates[band] * std::clamp(std::exp(0.3 * NextNormal(rng)), 1 - kRateSpread, hi);
      double u = NextUnit(rng);
      v.usage = u < 0.55 ? Usage::kCommuter : u < 0.85 ? Usage::kDelivery : Usage::kAllDay;
      v.day_seed = NextRandom(rng);
      // Most vehicles are used on nearly every day their usage has, a few only now and then.
      v.keenness = 1 - 0.7 * std::pow(NextUnit(rng), 3);
      // Somewhere around Munich, parked or on the road.
      v.latitude = 48.0 + 0.4 * NextUnit(rng);
      v.longitude = 11.3 + 0.5 * NextUnit(rng);
      v.heading = 360 * NextUnit(rng);
      v.speed_kmh = NextUnit(rng) < 0.5 ? 0 : 30 + 90 * NextUnit(rng);
      v.odometer_km = 2000 + 120000 * NextUnit(rng);
      v.battery_soc_pct = 20 + 80 * NextUnit(rng);
      v.firmware = std::string(kFirmware[NextRandom(rng) % kFirmware.size()]);
      v.phase = NextUnit(rng);
      fleet.push_back(std::move(v));
    }
  }
  return fleet;
}

void Drive(Vehicle& v, double seconds, uint64_t& rng) {
  if (v.speed_kmh > 0) {
    double km = v.speed_kmh * seconds / 3600;
    v.odometer_km += km;
    constexpr double kPi = 3.14159265358979323846;
    double rad = v.heading * kPi / 180;
    v.latitude += km / 111.0 * std::cos(rad);
    v.longitude += km / (111.0 * std::cos(v.latitude * kPi / 180)) * std::sin(rad);
    v.battery_soc_pct = std::max(0.0, v.battery_soc_pct - km * 0.18);
    v.heading = std::fmod(v.heading + (NextUnit(rng) - 0.5) * 20 + 360, 360);
    v.speed_kmh = std::clamp(v.speed_kmh + (NextUnit(rng) - 0.5) * 10, 5.0, 130.0);
    if (NextUnit(rng) < seconds / 1800 || v.battery_soc_pct < 10) v.speed_kmh = 0;  // stops
  } else {
    v.battery_soc_pct = std::min(100.0, v.battery_soc_pct + seconds * 0.01);  // charging
    if (NextUnit(rng) < seconds / 1200 && v.battery_soc_pct > 20) v.speed_kmh = 20;
  }
}

records::CostRecord PriceSample(const std::string& vin, uint64_t messages,
                                const timeutil::Instant& at, absl::Duration interval) {
  static const costmodel::PriceList kBuiltIn;
  return costmodel::CostRecordOf({.vin = vin, .message_count = messages, .last_seen = at}, at,
                                 interval, kBuiltIn);
}

}  // namespace fleetsim
