// The activity bands of the fleet (low, mid, high) and their one table of names.
//
// The cost model says which band a message count falls in and what each band's footprint
// is (costmodel::BandOf, costmodel::Multiplier); everything that names a band takes the
// name from here: the bands report and the cost_fleet_vehicles{band} series say "low",
// "medium", "high", and the fleet simulator's --rate flag and vehicle listing say "low",
// "mid", "high".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace records {

enum class Band { kLow = 0, kMid = 1, kHigh = 2 };

// Every band, lowest first: the order of the bands report and of arrays indexed by band.
inline constexpr std::array<Band, 3> kBands = {Band::kLow, Band::kMid, Band::kHigh};

// A band's position in kBands, for arrays indexed by band.
constexpr std::size_t BandIndex(Band band) { return static_cast<std::size_t>(band); }

// The names of one band.
struct BandNames {
  std::string_view name;        // in answers and metric labels
  std::string_view short_name;  // in the fleet simulator's flags and listing
};

// The names of each band, indexed by BandIndex.
inline constexpr std::array<BandNames, kBands.size()> kBandNames = {{
    {"low", "low"},
    {"medium", "mid"},
    {"high", "high"},
}};

constexpr std::string_view BandName(Band band) { return kBandNames[BandIndex(band)].name; }
constexpr std::string_view BandShortName(Band band) {
  return kBandNames[BandIndex(band)].short_name;
}

// The band whose short name is `short_name` (compared case-sensitively); absent for any
// other text.
constexpr std::optional<Band> BandOfShortName(std::string_view short_name) {
  for (Band band : kBands) {
    if (BandShortName(band) == short_name) return band;
  }
  return std::nullopt;
}

}  // namespace records
