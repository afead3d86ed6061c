/*
 * Turns the command line into checked Options or the text of the first error found, and holds the
 * help text. ParseFlags first collects the flags as strings, then converts them, settles the mode
 * and refuses flags that do not fit it. Last it fills in where to write, from the flag, else the
 * environment, else a default; this depends on the mode and so has to follow it. The small parsers
 * report bad input by an empty result or false, and ParseFlags words the message, mostly through
 * Bad.
 */
#include "tools/fleet-sim/flags.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "pkg/text/hostport.h"
#include "pkg/text/integer.h"
#include "services/cost/records/band.h"

namespace fleetsim {

namespace {

std::optional<double> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // Plain decimals only: no sign, no exponent, no hex, no inf or nan.
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  }
  // strtod needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  // The end check refuses text that passed the character filter but is not one number: "1.2.3"
  // stops at the second dot, and "." converts nothing.
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Empty parts are kept, so "5::2" gives "5", "" and "2", and an empty text gives one empty part.
// Callers rely on this to refuse doubled or trailing separators. The parts are views into the text
// and live only as long as it does.
std::vector<std::string_view> Split(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find_first_of(seps, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::optional<Mix> ParseMix(std::string_view text) {
  // Both separators are accepted, so 5:3:2 and 5,3,2 mean the same.
  auto parts = Split(text, ":,");
  if (parts.size() != 3) return std::nullopt;
  Mix mix;
  double sum = 0;
  for (int b = 0; b < 3; ++b) {
    auto v = ParseNumber(parts[b]);
    if (!v) return std::nullopt;
    // Shares are stored as given, not scaled to add up to 1: 5:3:2 stays 5, 3 and 2. A single
    // share may be zero, as in 1:0:0.
    mix.share[b] = *v;
    sum += *v;
  }
  if (!(sum > 0)) return std::nullopt;
  return mix;
}

// "low=0.05,mid=0.5,high=2.5" (any of the three) or one number for the whole fleet.
bool ParseRate(std::string_view text, Options& o) {
  // The equals sign decides between the two forms. A single number is only noted here, because
  // sharing it out needs the vehicle count and the mix, which ParseFlags knows later. It must be
  // above zero, whereas a band's own rate may be zero.
  if (text.find('=') == std::string_view::npos) {
    auto v = ParseNumber(text);
    if (!v || !(*v > 0)) return false;
    o.total_rate = *v;
    return true;
  }
  std::array<bool, 3> seen{};
  for (std::string_view part : Split(text, ",")) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = part.substr(0, eq);
    auto v = ParseNumber(part.substr(eq + 1));
    if (!v) return false;
    const std::optional<records::Band> band = records::BandOfShortName(key);
    // A band may be named once, so "low=1,low=2" is refused. Bands left out keep the rate already
    // in the options. Parts before a bad one have been stored by then, so the options are not to
    // be used after false.
    if (!band || seen[records::BandIndex(*band)]) return false;
    seen[records::BandIndex(*band)] = true;
    o.rates[*band] = *v;
  }
  return true;
}

// A host:port by the system's rule (pkg/text/hostport.h), with a host and a port to dial.
bool ValidAddr(std::string_view addr) {
  const auto parsed = text::ParseHostPort(addr);
  return parsed && !parsed->host.empty() && parsed->port != 0;
}

// ASCII letters, digits and underscores, not starting with a digit, 1 to 128 characters. The dot
// is not among them, which ValidTable relies on.
bool Identifier(std::string_view s) {
  if (s.empty() || s.size() > 128 || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

bool ValidTable(std::string_view t) {
  auto dot = t.find('.');
  if (dot == std::string_view::npos) return Identifier(t);
  // Splits at the first dot only. In "a.b.c" the second half is "b.c", which Identifier refuses,
  // and ".t" fails on its empty first half.
  return Identifier(t.substr(0, dot)) && Identifier(t.substr(dot + 1));
}

// Gives, for example: invalid value "5" for --tick: want a duration from 100ms to 1h, such as 1s.
std::string Bad(std::string_view flag, std::string_view value, std::string_view want) {
  return absl::StrFormat("invalid value \"%s\" for --%s: want %s", std::string(value),
                         std::string(flag), std::string(want));
}

}  // namespace

// Reads a run of number and unit pairs and adds them up: "1h30m" is 60 + 30 = 90 minutes. A number
// without a unit is refused, except for a plain "0". Ranges are left to the caller.
std::optional<absl::Duration> ParseDuration(std::string_view text) {
  if (text == "0") return absl::ZeroDuration();
  if (text.empty() || text.size() > 40) return std::nullopt;
  struct Unit {
    std::string_view name;
    absl::Duration size;
  };
  // The first name that fits wins, so "ms" has to stand before "m". Otherwise "100ms" would be
  // read as 100 minutes, followed by an "s" without digits.
  static const Unit kUnits[] = {{"d", absl::Hours(24)},
                                {"h", absl::Hours(1)},
                                {"ms", absl::Milliseconds(1)},
                                {"m", absl::Minutes(1)},
                                {"s", absl::Seconds(1)}};
  // Position of a unit from largest to smallest. It needs a list of its own because kUnits is
  // ordered for matching, not by size.
  auto rank = [](std::string_view u) {
    static constexpr std::string_view kOrder[] = {"d", "h", "m", "s", "ms"};
    for (int i = 0; i < 5; ++i) {
      if (kOrder[i] == u) return i;
    }
    return -1;
  };
  absl::Duration total;
  int last = -1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Each unit needs at least one digit, and nine at most keep n far from overflowing.
    if (i == start || i - start > 9) return std::nullopt;
    int64_t n = 0;
    for (std::size_t k = start; k < i; ++k) n = n * 10 + (text[k] - '0');
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    int r = rank(unit->name);
    // In "1h30m" the ranks rise from 1 to 2 and pass; in "30m1h" the hour's 1 comes after the
    // minute's 2 and is refused, as is a repeated unit.
    if (r <= last) return std::nullopt;  // largest unit first, each once
    last = r;
    i += unit->name.size();
    total += n * unit->size;
  }
  return total;
}

std::expected<Options, std::string> ParseFlags(const std::vector<std::string>& args,
                                               const EnvLookup& env) {
  Options o;
  // Values stay as text until all arguments are read, so the order of the flags on the command
  // line does not change the result.
  std::map<std::string, std::string> given;
  bool list = false;
  static constexpr std::array<std::string_view, 15> kWithValue = {
      "vehicles", "mix",   "rate", "seed",    "day",      "addr",     "database", "user",
      "password", "table", "tick", "history", "duration", "backfill", "interval"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help ends the parsing at once: later arguments are not looked at, but an error in an earlier
    // one has already been returned.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    // Takes no value and is not in kWithValue, so "--list=x" ends as an unknown flag.
    if (arg == "--list") {
      list = true;
      continue;
    }
    if (arg.substr(0, 2) != "--" || arg.size() == 2) {
      return std::unexpected(absl::StrCat("unexpected argument \"", std::string(arg), "\""));
    }
    std::string_view body = arg.substr(2);
    std::string name(body.substr(0, body.find('=')));
    bool known = false;
    for (std::string_view f : kWithValue) known = known || f == name;
    if (!known) return std::unexpected(absl::StrCat("unknown flag --", name));
    std::string value;
    if (body.find('=') != std::string_view::npos) {
      // Only the first equals sign separates name from value, so "--rate=low=0.05" gives the rate
      // "low=0.05".
      value = std::string(body.substr(body.find('=') + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like and skipped by the loop: in "--seed
      // --list" the seed becomes "--list", which the number check then refuses.
      value = args[++i];
    } else {
      return std::unexpected(absl::StrCat("flag --", name, " needs a value"));
    }
    if (given.contains(name)) return std::unexpected(absl::StrCat("flag --", name, " given twice"));
    given[name] = value;
  }

  auto has = [&](const char* n) { return given.contains(n); };
  if (has("vehicles")) {
    auto n = text::ParseInt(given["vehicles"]);
    // The range is checked on the parsed number, before the cast to int could cut it.
    if (!n || *n < 1 || *n > kMaxVehicles) {
      return std::unexpected(Bad("vehicles", given["vehicles"],
                                 absl::StrCat("a whole number from 1 to ", kMaxVehicles)));
    }
    o.vehicles = static_cast<int>(*n);
  }
  if (has("mix")) {
    auto mix = ParseMix(given["mix"]);
    if (!mix) {
      return std::unexpected(
          Bad("mix", given["mix"], "three shares low:mid:high such as 5:3:2, not all zero"));
    }
    o.mix = *mix;
  }
  if (has("rate") && !ParseRate(given["rate"], o)) {
    return std::unexpected(Bad("rate", given["rate"],
                               "messages per second for the whole fleet (such as 200) or per "
                               "vehicle by band (such as low=0.05,mid=0.5,high=2.5)"));
  }
  if (has("seed")) {
    auto n = text::ParseInt(given["seed"]);
    if (!n || *n < 0) return std::unexpected(Bad("seed", given["seed"], "a whole number >= 0"));
    o.seed = static_cast<uint64_t>(*n);
  }
  if (has("day")) {
    if (given["day"] == "real") {
      o.day = DayPattern::kReal;
    } else if (given["day"] == "flat") {
      o.day = DayPattern::kFlat;
    } else {
      return std::unexpected(Bad("day", given["day"], "real or flat"));
    }
  }
  // One row per duration flag: where the result goes, the limits, both of them allowed, and the
  // wording of the error. A new duration flag needs a row here and its name in kWithValue.
  struct DurationFlag {
    const char* name;
    absl::Duration* target;
    absl::Duration min, max;
    const char* want;
  } durations[] = {
      {"tick", &o.tick, absl::Milliseconds(100), absl::Hours(1),
       "a duration from 100ms to 1h, such as 1s"},
      {"history", &o.history, absl::ZeroDuration(), absl::Hours(24),
       "a duration from 0 to 24h, such as 15m"},
      {"duration", &o.duration, absl::ZeroDuration(), absl::Hours(24 * 365),
       "a duration such as 10m, or 0 to run until stopped"},
      {"backfill", &o.backfill, absl::Minutes(1), absl::Hours(24 * 400),
       "a duration from 1m to 400d, such as 30d"},
      {"interval", &o.interval, absl::Minutes(1), absl::Hours(24),
       "a duration from 1m to 24h, such as 15m"},
  };
  for (const DurationFlag& d : durations) {
    // A flag not given leaves the default of the options alone, without a range check.
    if (!has(d.name)) continue;
    auto v = ParseDuration(given[d.name]);
    if (!v || *v < d.min || *v > d.max) return std::unexpected(Bad(d.name, given[d.name], d.want));
    *d.target = *v;
  }

  if (list && has("backfill")) return std::unexpected("--list and --backfill exclude each other");
  o.mode = list ? Mode::kList : has("backfill") ? Mode::kBackfill : Mode::kSteady;
  if (o.mode != Mode::kBackfill && has("interval")) {
    return std::unexpected("--interval only applies to --backfill");
  }
  if (o.mode == Mode::kBackfill) {
    // Refused for being given at all, even with a value equal to the default.
    for (const char* n : {"tick", "history", "duration"}) {
      if (has(n)) return std::unexpected(absl::StrCat("--", n, " does not apply to --backfill"));
    }
    // The default interval takes part too: --backfill 10m alone is refused against the 15m that
    // Usage names.
    if (o.interval > o.backfill) {
      return std::unexpected("--interval must not be longer than the --backfill period");
    }
  }

  // Runs after --vehicles and --mix are settled, as the total is spread over the vehicles of each
  // band. The two forms of --rate exclude each other, so the rates scaled here are the default
  // ones.
  if (o.total_rate) {
    o.rates = ScaleToTotal(o.rates, SplitByMix(o.vehicles, o.mix), *o.total_rate);
  }

  // The simulator plays the other system that writes the remote store, or, back-filling,
  // the service's own collector writing the local store.
  std::string prefix = o.mode == Mode::kBackfill ? "CLICKHOUSE_" : "REMOTE_CLICKHOUSE_";
  // --addr replaces host and port together. Without it each comes from its own variable or
  // default: with only REMOTE_CLICKHOUSE_PORT=9001 set, steady mode gets localhost:9001.
  o.addr = has("addr")
               ? given["addr"]
               : absl::StrCat(env(prefix + "HOST", "localhost"), ":", env(prefix + "PORT", "9000"));
  // Checks the address wherever it came from, so a bad host or port variable is also reported as a
  // bad --addr.
  if (!ValidAddr(o.addr)) {
    return std::unexpected(Bad("addr", o.addr, "host:port, such as 127.0.0.1:9000 or [::1]:9000"));
  }
  o.database = has("database") ? given["database"] : env(prefix + "DB", "default");
  if (!Identifier(o.database)) {
    return std::unexpected(Bad("database", o.database, "a database name of letters, digits and _"));
  }
  o.user = has("user") ? given["user"] : env(prefix + "USER", "default");
  o.password = has("password") ? given["password"] : env(prefix + "PASS", "");
  // The default table follows the mode: cost samples for a back-fill, vehicle messages otherwise.
  o.table = has("table") ? given["table"]
                         : (o.mode == Mode::kBackfill ? "vin_cost_metrics" : "vehicle_signal");
  if (!ValidTable(o.table)) {
    return std::unexpected(
        Bad("table", o.table, "a table name such as vehicle_signal or db.table"));
  }
  return o;
}

// The limits and defaults in this text are typed in, not taken from the code, so a change to
// kMaxVehicles, a default or a duration limit has to be repeated here. The rates per 15 minutes
// are the per-second ones times 900: 0.05, 0.5 and 2.5 give 45, 450 and 2250.
std::string Usage() {
  return R"(fleet-sim: a simulated vehicle fleet for the cost service

  fleet-sim [flags]               keep inserting vehicle messages into vehicle_signal
  fleet-sim --backfill 30d [...]  write past cost samples into vin_cost_metrics, then exit
  fleet-sim --list [...]          print the fleet (VIN, band and messages per 15 minutes at
                                  its busiest, usage)

The fleet (the same vehicles in every mode for the same flags):
  --vehicles N     number of vehicles (default 300, at most 100000)
  --mix L:M:H      shares of the low, mid and high activity bands (default 5:3:2)
  --rate R         messages per second for the whole fleet, or per vehicle by band as
                   low=0.05,mid=0.5,high=2.5 (the default: 45, 450 and 2250 per 15 minutes)
  --seed N         seed of the VINs, the telemetry and the vehicles' days (default 1)
  --day real|flat  real (default): each vehicle's day follows its usage (commuter, delivery
                   van, all-day), it is used on some days and parked on others, and sends
                   its busiest rate only at its busiest hours; flat: every vehicle at its
                   busiest rate at all times

Where to write (defaults: REMOTE_CLICKHOUSE_HOST/_PORT/_USER/_PASS/_DB, or for --backfill
CLICKHOUSE_HOST/_PORT/_USER/_PASS/_DB, as the service reads them):
  --addr HOST:PORT --database DB --user USER --password PASS (prefer the variable)
  --table NAME     default vehicle_signal, or vin_cost_metrics for --backfill

Steady mode:
  --tick D         one insert per tick (default 1s)
  --history D      past messages written at start, so the first collection sees every
                   band (default 15m; 0 to skip)
  --duration D     stop after D (default 0: until SIGINT or SIGTERM)

Back-fill:
  --backfill D     the period before now to fill, such as 30d
  --interval D     one sample per vehicle every D (default 15m), priced as the collector does

Durations: whole numbers with d, h, m, s or ms, largest first: 30d, 1h30m, 90s, 0.
)";
}

}  // namespace fleetsim
