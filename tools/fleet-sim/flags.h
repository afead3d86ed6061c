// The simulator's command line: flags, their defaults from the environment, and the checks
// that turn a bad value into a clear message.
#pragma once

#include <absl/time/time.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fleet-sim/fleet.h"

namespace fleetsim {

enum class Mode {
  kSteady,    // keep inserting messages into the remote store's vehicle_signal
  kBackfill,  // write past cost samples into the local store's vin_cost_metrics
  kList,      // print the fleet and exit
};

struct Options {
  Mode mode = Mode::kSteady;
  int vehicles = 300;
  Mix mix;
  BandRates rates;                   // per-vehicle rates, after --rate
  std::optional<double> total_rate;  // --rate given as messages per second for the fleet
  uint64_t seed = 1;
  DayPattern day = DayPattern::kReal;  // --day real|flat

  // Where to write. Defaults come from the service's own variables: the remote store's
  // (REMOTE_CLICKHOUSE_*) for messages, the local store's (CLICKHOUSE_*) for the back-fill.
  std::string addr;
  std::string database;
  std::string user;
  std::string password;
  std::string table;  // vehicle_signal, or vin_cost_metrics for the back-fill

  absl::Duration tick = absl::Seconds(1);          // one insert per tick
  absl::Duration history = absl::Minutes(15);      // past messages written at start
  absl::Duration duration = absl::ZeroDuration();  // zero: until stopped
  absl::Duration backfill = absl::ZeroDuration();  // the period to back-fill
  absl::Duration interval = absl::Minutes(15);     // spacing of back-filled samples

  bool help = false;
};

// Looks a variable up by the service's rule: its value when set and not empty, else the default.
using EnvLookup = std::function<std::string(const std::string& name, const std::string& dflt)>;

// Parses the arguments after the program name. Flags are "--name value" or "--name=value".
// The error is one line naming the flag and what it wants.
[[nodiscard]] std::expected<Options, std::string> ParseFlags(const std::vector<std::string>& args,
                                                             const EnvLookup& env);

// A duration such as 30d, 1h30m, 90s, 250ms or 0: whole numbers, each with a unit of
// d, h, m, s or ms, largest first. Absent for anything else.
std::optional<absl::Duration> ParseDuration(std::string_view text);

// The --help text.
std::string Usage();

}  // namespace fleetsim
