/*
 * Runs the command-line parser on literal argument lists, with a map standing in for the process
 * environment, and checks the options or the error that comes back. Parse joins the two: it wraps
 * the map with FakeEnv and hands the resulting lookup to ParseFlags, so no state passes from one
 * test to the next. Durations are tested directly through ParseDuration, since several flags take
 * them. Accepted input is compared field by field, while rejected input is compared by the start
 * of its message.
 */
#include "tools/fleet-sim/flags.h"

#include <gtest/gtest.h>

#include <map>

namespace fleetsim {
namespace {

using records::Band;

// The lambda captures the map by value because the lookup outlives this call; a reference to the
// parameter would dangle. An empty value counts as unset, which is the rule EnvLookup states.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name, const std::string& dflt) {
    auto it = vars.find(name);
    // The end check must come first, as it->second may not be read for a missing name.
    return it == vars.end() || it->second.empty() ? dflt : it->second;
  };
}

// Both parameters are taken by value, so a test can pass the same map to several calls although it
// is moved from here. Without a map, each lookup falls back to the parser's own default.
std::expected<Options, std::string> Parse(std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
  return ParseFlags(args, FakeEnv(std::move(env)));
}

// Units must run from largest to smallest without repeats, so 1h30m passes while 30m1h and 1m1m
// don't. A bare 0 needs no unit, but 15 does. In 1m500ms the parser has to tell m from ms: 60000 +
// 500 gives 60500 ms. The long run of nines is well formed, so it shows that size alone can make a
// value absent.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::optional<absl::Duration> want;
  } cases[] = {
      {"0", absl::ZeroDuration()},
      {"30d", absl::Hours(720)},
      {"1h30m", absl::Minutes(90)},
      {"90s", absl::Seconds(90)},
      {"250ms", absl::Milliseconds(250)},
      {"1m500ms", absl::Milliseconds(60500)},
      {"2d3h4m5s", absl::Hours(51) + absl::Minutes(4) + absl::Seconds(5)},
      {"", std::nullopt},
      {"15", std::nullopt},
      {"m", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"30m1h", std::nullopt},
      {"1m1m", std::nullopt},
      {"5 m", std::nullopt},
      {"5min", std::nullopt},
      {"1w", std::nullopt},
      {"9999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals covers both outcomes, as an absent result equals only nullopt. The
    // quotes make an empty or spaced text visible in a failure.
    EXPECT_EQ(ParseDuration(c.text), c.want) << "\"" << c.text << "\"";
  }
}

// Both sets of variables are present at once with different values, so reading the wrong set for a
// mode shows up as a wrong address or database.
TEST(ParseFlags, DefaultsComeFromTheServicesVariablesOfTheMode) {
  std::map<std::string, std::string> env = {{"REMOTE_CLICKHOUSE_HOST", "remote.example"},
                                            {"REMOTE_CLICKHOUSE_PORT", "9440"},
                                            {"REMOTE_CLICKHOUSE_DB", "fleet"},
                                            {"REMOTE_CLICKHOUSE_USER", "writer"},
                                            {"REMOTE_CLICKHOUSE_PASS", "s3cret"},
                                            {"CLICKHOUSE_HOST", "127.0.0.1"},
                                            {"CLICKHOUSE_PORT", "9001"},
                                            {"CLICKHOUSE_DB", "costs"}};
  auto steady = Parse({}, env);
  ASSERT_TRUE(steady) << steady.error();
  EXPECT_EQ(steady->mode, Mode::kSteady);
  EXPECT_EQ(steady->addr, "remote.example:9440");
  EXPECT_EQ(steady->database, "fleet");
  EXPECT_EQ(steady->user, "writer");
  EXPECT_EQ(steady->password, "s3cret");
  EXPECT_EQ(steady->table, "vehicle_signal");
  EXPECT_EQ(steady->vehicles, 300);

  auto backfill = Parse({"--backfill", "30d"}, env);
  ASSERT_TRUE(backfill) << backfill.error();
  EXPECT_EQ(backfill->mode, Mode::kBackfill);
  EXPECT_EQ(backfill->addr, "127.0.0.1:9001");
  EXPECT_EQ(backfill->database, "costs");
  // The local set has no user here, so the built-in default applies; the remote set's writer must
  // not leak into the back-fill.
  EXPECT_EQ(backfill->user, "default");
  EXPECT_EQ(backfill->password, "");
  EXPECT_EQ(backfill->table, "vin_cost_metrics");
  EXPECT_EQ(backfill->backfill, absl::Hours(720));
  EXPECT_EQ(backfill->interval, absl::Minutes(15));

  // With no variables at all, host, port and database come from the parser's fallbacks.
  auto none = Parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->addr, "localhost:9000");
  EXPECT_EQ(none->database, "default");
}

TEST(ParseFlags, FlagsOverrideTheEnvironmentInBothForms) {
  // The bracketed host has colons of its own, so the port is what follows the closing bracket. The
  // list mixes both flag forms to show that they can be combined freely.
  auto o = Parse({"--addr=[::1]:19000",
                  "--database",
                  "other",
                  "--vehicles=12",
                  "--mix",
                  "0:1:1",
                  "--rate",
                  "low=0.01,high=3",
                  "--seed",
                  "5",
                  "--day=flat",
                  "--tick",
                  "500ms",
                  "--history=0",
                  "--duration",
                  "2m",
                  "--table",
                  "db2.signals",
                  "--user",
                  "u",
                  "--password",
                  "p"},
                 {{"REMOTE_CLICKHOUSE_HOST", "ignored"}, {"REMOTE_CLICKHOUSE_DB", "ignored"}});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->addr, "[::1]:19000");
  EXPECT_EQ(o->database, "other");
  EXPECT_EQ(o->vehicles, 12);
  // The shares are kept as typed, not normalised; SplitByMix divides by their sum later. A zero
  // share is fine as long as another is positive.
  EXPECT_EQ(o->mix.share, (std::array<double, 3>{0, 1, 1}));
  // The rate list leaves out mid, which therefore keeps its default of 0.5.
  EXPECT_EQ(o->rates.per_vehicle, (std::array<double, 3>{0.01, 0.5, 3}));
  EXPECT_EQ(o->seed, 5u);
  EXPECT_EQ(o->day, DayPattern::kFlat);
  EXPECT_EQ(o->tick, absl::Milliseconds(500));
  EXPECT_EQ(o->history, absl::ZeroDuration());
  EXPECT_EQ(o->duration, absl::Minutes(2));
  EXPECT_EQ(o->table, "db2.signals");
  EXPECT_EQ(o->user, "u");
  EXPECT_EQ(o->password, "p");
}

TEST(ParseFlags, TotalRateIsSpreadOverTheFleet) {
  auto o = Parse({"--vehicles", "100", "--mix", "1:1:0", "--rate", "11"});
  ASSERT_TRUE(o) << o.error();
  ASSERT_TRUE(o->total_rate);
  // The mix splits 100 vehicles into 50 low, 50 mid and none high. At the default rates they send
  // 50 * 0.05 + 50 * 0.5 = 27.5 messages per second, so reaching 11 takes a factor of 0.4: 0.02
  // for low and 0.2 for mid.
  EXPECT_NEAR(50 * o->rates[Band::kLow] + 50 * o->rates[Band::kMid], 11, 1e-9);
  // One factor scales all bands, so the default ratio of 0.5 to 0.05 survives.
  EXPECT_NEAR(o->rates[Band::kMid] / o->rates[Band::kLow], 10, 1e-9);
}

TEST(ParseFlags, ModesAndHelp) {
  auto list = Parse({"--list", "--vehicles", "3"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->mode, Mode::kList);
  auto help = Parse({"--vehicles", "x", "--help"});  // help wins over what comes before it
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_NE(Usage().find("--backfill"), std::string::npos);
}

// Each want is the beginning of the message, so many cases stop after the flag name and leave the
// hint's wording free to change. Some cases hold values that are fine alone and fail only
// together, such as a 2h interval in a 1h back-fill.
TEST(ParseFlags, BadFlagsGiveOneClearLine) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--vehicle", "3"}, "unknown flag --vehicle"},
      {{"vehicles"}, "unexpected argument \"vehicles\""},
      {{"-v"}, "unexpected argument \"-v\""},
      {{"--"}, "unexpected argument \"--\""},
      {{"--vehicles"}, "flag --vehicles needs a value"},
      {{"--vehicles", "1", "--vehicles=2"}, "flag --vehicles given twice"},
      {{"--vehicles", "0"},
       "invalid value \"0\" for --vehicles: want a whole number from 1 to 100000"},
      {{"--vehicles", "100001"}, "invalid value \"100001\" for --vehicles"},
      {{"--vehicles", " 5"}, "invalid value \" 5\" for --vehicles"},
      {{"--vehicles", "1e3"}, "invalid value \"1e3\" for --vehicles"},
      {{"--mix", "1:2"}, "invalid value \"1:2\" for --mix: want three shares"},
      {{"--mix", "0:0:0"}, "invalid value \"0:0:0\" for --mix"},
      {{"--mix", "1:-1:1"}, "invalid value \"1:-1:1\" for --mix"},
      {{"--mix", "1:x:1"}, "invalid value \"1:x:1\" for --mix"},
      {{"--rate", "0"}, "invalid value \"0\" for --rate"},
      {{"--rate", "inf"}, "invalid value \"inf\" for --rate"},
      {{"--rate", "nan"}, "invalid value \"nan\" for --rate"},
      {{"--rate", "1e3"}, "invalid value \"1e3\" for --rate"},
      {{"--rate", "low=1,low=2"}, "invalid value \"low=1,low=2\" for --rate"},
      {{"--rate", "top=1"}, "invalid value \"top=1\" for --rate"},
      {{"--rate", "low="}, "invalid value \"low=\" for --rate"},
      {{"--seed", "-1"}, "invalid value \"-1\" for --seed"},
      {{"--day", "Flat"}, "invalid value \"Flat\" for --day: want real or flat"},
      {{"--tick", "50ms"}, "invalid value \"50ms\" for --tick: want a duration from 100ms to 1h"},
      {{"--tick", "1"}, "invalid value \"1\" for --tick"},
      {{"--history", "25h"}, "invalid value \"25h\" for --history"},
      {{"--backfill", "30s"}, "invalid value \"30s\" for --backfill"},
      {{"--backfill", "401d"}, "invalid value \"401d\" for --backfill"},
      {{"--backfill", "1h", "--interval", "2h"},
       "--interval must not be longer than the --backfill period"},
      {{"--interval", "1m"}, "--interval only applies to --backfill"},
      {{"--backfill", "1d", "--tick", "1s"}, "--tick does not apply to --backfill"},
      {{"--backfill", "1d", "--list"}, "--list and --backfill exclude each other"},
      {{"--addr", "localhost"}, "invalid value \"localhost\" for --addr: want host:port"},
      {{"--addr", "localhost:0"}, "invalid value \"localhost:0\" for --addr"},
      {{"--addr", "localhost:65536"}, "invalid value \"localhost:65536\" for --addr"},
      {{"--addr", "localhost:+90"}, "invalid value \"localhost:+90\" for --addr"},
      {{"--addr", "::1:9000"}, "invalid value \"::1:9000\" for --addr"},
      {{"--addr", ":9000"}, "invalid value \":9000\" for --addr"},
      {{"--addr", "[]:9000"}, "invalid value \"[]:9000\" for --addr"},
      {{"--addr", "localhost:009000"}, "invalid value \"localhost:009000\" for --addr"},
      {{"--addr", "a b:9000"}, "invalid value \"a b:9000\" for --addr"},
      {{"--database", "fleet; DROP TABLE x"},
       "invalid value \"fleet; DROP TABLE x\" for --database"},
      {{"--table", "vehicle_signal FORMAT CSV"},
       "invalid value \"vehicle_signal FORMAT CSV\" for --table"},
      {{"--table", "a.b.c"}, "invalid value \"a.b.c\" for --table"},
      {{"--table", "1abc"}, "invalid value \"1abc\" for --table"},
  };
  for (const Case& c : cases) {
    auto o = Parse(c.args);
    // Reading error() needs a failed result, so a wrongly accepted case ends the test here, and
    // the cases after it don't run.
    ASSERT_FALSE(o) << c.want;
    EXPECT_EQ(o.error().find('\n'), std::string::npos) << o.error();
    // A reverse search from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(o.error().rfind(c.want, 0), 0u) << "got: " << o.error() << "\nwant: " << c.want;
  }
}

// Host and port are joined before the check, so a bad port variable is reported as db:nine under
// --addr, even though that flag was never given.
TEST(ParseFlags, AnEnvironmentAddressIsCheckedToo) {
  auto o = Parse({}, {{"REMOTE_CLICKHOUSE_HOST", "db"}, {"REMOTE_CLICKHOUSE_PORT", "nine"}});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().rfind("invalid value \"db:nine\" for --addr", 0), 0u) << o.error();
}

}  // namespace
}  // namespace fleetsim
