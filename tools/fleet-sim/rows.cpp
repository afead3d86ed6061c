/*
 * Splits filling a remote table into two steps joined by a list of Fill values. PlanColumns does
 * the name and type matching and yields one Fill per column, in column order, or an error.
 * MessageRow then follows that plan for a vehicle and a time without looking at names or types
 * again. The two must agree: the C++ value MessageRow emits for a Fill has to suit the column
 * types PlanColumns accepted for it.
 */
#include "tools/fleet-sim/rows.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>

#include <cmath>

namespace fleetsim {

namespace {

// Prefix tests let a FixedString of any length through, such as FixedString(17). Nullable types
// don't match here, since they need a different C++ value.
bool IsText(const std::string& t) {
  return t == "String" || t == "LowCardinality(String)" || absl::StartsWith(t, "FixedString(") ||
         absl::StartsWith(t, "LowCardinality(FixedString(");
}
bool IsNullableText(const std::string& t) {
  return t == "Nullable(String)" || t == "LowCardinality(Nullable(String))";
}
// The opening parenthesis is part of each prefix, so DateTime64(3) is caught by its own test and
// not by the one for DateTime with a time zone.
bool IsDateTime(const std::string& t) {
  return t == "DateTime" || absl::StartsWith(t, "DateTime(") || absl::StartsWith(t, "DateTime64(");
}
bool IsFloat(const std::string& t) { return t == "Float64" || t == "Float32"; }

// Rounds to the nearest multiple of unit: 87.34 with unit 0.1 gives 873.4, then 873, then about
// 87.3. The result may differ from the decimal in its last bits.
double Round(double v, double unit) { return std::round(v / unit) * unit; }

}  // namespace

std::expected<std::vector<Fill>, std::string> PlanColumns(const std::vector<std::string>& names,
                                                          const std::vector<std::string>& types) {
  if (names.size() != types.size()) return std::unexpected("the server sent a malformed schema");
  struct Known {
    const char* name;
    Fill fill;
    bool (*fits)(const std::string&);
  };
  static const Known kNown[] = {
      {"vin", Fill::kVin, IsText},
      {"timestamp", Fill::kTimestamp, IsDateTime},
      {"speed_kmh", Fill::kSpeedKmh, IsFloat},
      {"battery_soc_pct", Fill::kBatterySocPct, IsFloat},
      {"odometer_km", Fill::kOdometerKm, IsFloat},
      {"latitude", Fill::kLatitude, IsFloat},
      {"longitude", Fill::kLongitude, IsFloat},
      {"firmware_version", Fill::kFirmware, IsText},
  };
  std::vector<Fill> plan;
  bool vin = false, timestamp = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Lower case serves the lookup only; errors quote the name as the server spelled it.
    const std::string name = absl::AsciiStrToLower(names[i]);
    const std::string& type = types[i];
    const Known* match = nullptr;
    for (const Known& k : kNown) {
      if (name == k.name) match = &k;
    }
    if (match != nullptr && match->fits(type)) {
      plan.push_back(match->fill);
      vin = vin || match->fill == Fill::kVin;
      timestamp = timestamp || match->fill == Fill::kTimestamp;
      continue;
    }
    // These two columns carry the message's identity and time, so a wrong type is an error and not
    // a reason to fall back to an empty value.
    if (match != nullptr && (match->fill == Fill::kVin || match->fill == Fill::kTimestamp)) {
      return std::unexpected(
          absl::StrCat("column ", names[i], " has type ", type, ", want ",
                       match->fill == Fill::kVin ? "a text type" : "DateTime or DateTime64"));
    }
    // Reached by unknown names and by optional known names whose type doesn't fit: speed_kmh as
    // UInt32 is filled with kZeroUInt32.
    if (IsText(type)) {
      plan.push_back(Fill::kEmptyText);
    } else if (IsNullableText(type)) {
      plan.push_back(Fill::kNullText);
    } else if (IsFloat(type)) {
      plan.push_back(Fill::kZeroFloat);
    } else if (IsDateTime(type)) {
      // An unknown date-time column gets the message time, but the timestamp flag stays false, so
      // a table with only a column called ts is still refused.
      plan.push_back(Fill::kTimestamp);
    } else if (type == "UInt32") {
      plan.push_back(Fill::kZeroUInt32);
    } else if (type == "UInt64") {
      plan.push_back(Fill::kZeroUInt64);
    } else if (type == "Int32") {
      plan.push_back(Fill::kZeroInt32);
    } else if (type == "Int64") {
      plan.push_back(Fill::kZeroInt64);
    } else {
      return std::unexpected(absl::StrCat("column ", names[i], " has type ", type,
                                          ", which the simulator cannot fill"));
    }
  }
  // Checked after the loop, so a column that can't be filled is reported first. Empty lists also
  // end here.
  if (!vin) return std::unexpected("the table has no VIN column");
  if (!timestamp) return std::unexpected("the table has no timestamp column");
  return plan;
}

std::vector<clickhouse::Value> MessageRow(const std::vector<Fill>& plan, const Vehicle& v,
                                          const timeutil::Instant& at) {
  std::vector<clickhouse::Value> row;
  row.reserve(plan.size());
  for (Fill f : plan) {
    switch (f) {
      case Fill::kVin:
        row.emplace_back(v.vin);
        break;
      case Fill::kTimestamp:
        row.emplace_back(at);
        break;
      case Fill::kSpeedKmh:
        row.emplace_back(Round(v.speed_kmh, 0.1));
        break;
      case Fill::kBatterySocPct:
        row.emplace_back(Round(v.battery_soc_pct, 0.1));
        break;
      case Fill::kOdometerKm:
        row.emplace_back(Round(v.odometer_km, 0.001));
        break;
      case Fill::kLatitude:
        row.emplace_back(Round(v.latitude, 1e-6));
        break;
      case Fill::kLongitude:
        row.emplace_back(Round(v.longitude, 1e-6));
        break;
      case Fill::kFirmware:
        row.emplace_back(v.firmware);
        break;
      case Fill::kEmptyText:
        row.emplace_back(std::string());
        break;
      case Fill::kNullText:
        // A typed empty optional keeps null distinct from the empty string used for kEmptyText.
        row.emplace_back(std::optional<std::string>());
        break;
      case Fill::kZeroFloat:
        row.emplace_back(0.0);
        break;
      case Fill::kZeroUInt32:
        // The integer fills spell out width and sign so that the stored value has the column's own
        // type; a bare 0 would be an int.
        row.emplace_back(uint32_t{0});
        break;
      case Fill::kZeroUInt64:
        row.emplace_back(uint64_t{0});
        break;
      case Fill::kZeroInt32:
        row.emplace_back(int32_t{0});
        break;
      case Fill::kZeroInt64:
        row.emplace_back(int64_t{0});
        break;
    }
  }
  return row;
}

}  // namespace fleetsim
