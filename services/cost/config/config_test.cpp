/*
 * Tests the settings table from outside, by loading it from maps instead of the process
 * environment and comparing the resulting Config and refusals. The strict settings are driven by
 * two maps from a setting's name to the field it fills, and a test first checks that these maps
 * cover exactly the strict rows of the table. Others cover the rules between settings, the lenient
 * fallbacks, the hiding of secrets and the two printed listings. Cases that need a file create a
 * temporary one, so the tests write to /tmp.
 */
#include "services/cost/config/config.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Vars = std::map<std::string, std::string, std::less<>>;

// Stands in for the process environment, so results do not depend on the variables of the machine
// that runs the tests.
Environment Env(const Vars& vars) {
  // The map is captured by copy, because the returned function can outlive the argument, which is
  // often a temporary.
  return [vars](std::string_view name) -> std::optional<std::string> {
    // Finding by string_view works without building a string because the map's comparator is the
    // transparent std::less<>.
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A name missing from the map counts as unset, so a test lists only the variables it is about.
Loaded LoadFrom(const Vars& vars) { return Load(Env(vars)); }

// Every value when nothing is set, and when everything is set to the empty text; the stores
// and the listeners get the defaults their own modules give.
TEST(LoadTest, UnsetOrEmptyGivesTheDefaults) {
  Vars empty;
  // Taken from the table itself, so a new setting joins the empty-text case without a change here.
  for (const Setting& s : Settings()) empty[std::string(s.name)] = "";
  // Both environments must give the same result, since an empty value counts as unset.
  for (const Loaded& loaded : {LoadFrom({}), LoadFrom(empty)}) {
    EXPECT_THAT(loaded.refusals, IsEmpty());
    EXPECT_FALSE(loaded.Error());
    const Config& c = loaded.config;
    EXPECT_EQ(c.port, "8077");
    EXPECT_EQ(c.health_port, "11011");
    // The defaults exist twice, as text in the settings table and as initialisers in the modules'
    // own structs. Comparing with a fresh Limits makes the test fail when only one of them is
    // changed.
    const httpserver::Limits limits;
    EXPECT_EQ(c.http.header_timeout, limits.header_timeout);
    EXPECT_EQ(c.http.idle_timeout, limits.idle_timeout);
    EXPECT_EQ(c.http.write_timeout, limits.write_timeout);
    EXPECT_EQ(c.log_level, logger::Level::kInfo);
    EXPECT_EQ(c.log_repeat_limit, 10);
    EXPECT_FALSE(c.health_check_stores);
    EXPECT_TRUE(c.collector.enabled);
    EXPECT_EQ(c.collector.interval_minutes, 15);
    EXPECT_EQ(c.collector.backfill, absl::Hours(24));
    const store::StoreConfig store;
    // Pairs of pointers let one body compare the local and the remote store, without copying their
    // configs.
    for (const auto& [got, want] :
         {std::pair{&c.store.local, &store.local}, std::pair{&c.store.remote, &store.remote}}) {
      EXPECT_EQ(got->host, want->host);
      EXPECT_EQ(got->port, want->port);
      EXPECT_EQ(got->user, want->user);
      EXPECT_EQ(got->password, want->password);
      EXPECT_EQ(got->database, want->database);
    }
    EXPECT_EQ(c.store.local.host, "localhost");
    // Unlike the local store, the remote one has no default host; an empty one means there is no
    // remote store.
    EXPECT_EQ(c.store.remote.host, "");
    EXPECT_EQ(c.store.cluster, "");
    EXPECT_EQ(c.store.dial_timeout, store.dial_timeout);
    EXPECT_EQ(c.store.read_timeout, store.read_timeout);
    EXPECT_EQ(c.price_list, "");
    EXPECT_EQ(c.redis.host, "localhost");
    EXPECT_EQ(c.redis.port, "6379");
    EXPECT_EQ(c.redis.password, "");
  }
}

// The strict settings: the values each rule takes, and the ones it refuses.
struct StrictCase {
  std::string name;
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

// Holds both ends of the range, 1 and 86400, and two spellings that the number parser takes:
// leading zeros and a plus sign.
const std::vector<std::string> kGoodSeconds = {"1", "86400", "007", "+5", "60"};
// "0" and "86401" lie just outside the range. The others are not whole numbers to the parser:
// units, blanks on either side, fractions, exponents, hexadecimal, a digit separator, and a number
// too large for 64 bits.
const std::vector<std::string> kBadSeconds = {"0",   "-5",   "86401", "abc",
                                              "5s",  " 5",   "5 ",    "1.5",
                                              "1e3", "0x10", "1_0",   "99999999999999999999"};
// Here 0 belongs to the good values, unlike for seconds, and 720 is the upper end.
const std::vector<std::string> kGoodHours = {"0", "720", "24", "007", "+5"};
// One step beyond each end, -1 and 721, then texts that are no plain whole number.
const std::vector<std::string> kBadHours = {"-1", "721", "abc", "24h",  " 5",
                                            "5 ", "1.5", "1e3", "0x10", "99999999999999999999"};
// Both ends of the range LOG_REPEAT_LIMIT has in the table, 0 and 1000000.
const std::vector<std::string> kGoodCount = {"0", "10", "1000000", "007", "+5"};
const std::vector<std::string> kBadCount = {"-1",  "1000001", "abc",  "5 ", " 5",
                                            "1.5", "1e3",     "0x10", "ten"};
const std::vector<std::string> kGoodSwitch = {"true", "false"};
// Near misses on purpose: a swapped letter, other letter case, numbers, and blanks before or
// after. None of them may be read as false without a word.
const std::vector<std::string> kBadSwitch = {"flase", "yes", "TRUE",  "False", "1",
                                             "0",     "on",  " true", "false "};

// What a good value gave, as text, for each strict setting.
const std::map<std::string, std::function<std::string(const Config&)>> kStrictFields = {
    {"HTTP_HEADER_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.http.header_timeout); }},
    {"HTTP_IDLE_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.http.idle_timeout); }},
    {"HTTP_WRITE_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.http.write_timeout); }},
    {"API_REQUEST_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.request_timeout); }},
    {"CLICKHOUSE_DIAL_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.store.dial_timeout); }},
    {"CLICKHOUSE_READ_TIMEOUT_SECONDS",
     [](const Config& c) { return absl::FormatDuration(c.store.read_timeout); }},
    {"COLLECTOR_BACKFILL_HOURS",
     [](const Config& c) { return absl::FormatDuration(c.collector.backfill); }},
    {"COLLECTOR_ENABLED",
     [](const Config& c) { return std::string(c.collector.enabled ? "true" : "false"); }},
    {"HEALTH_CHECK_STORES",
     [](const Config& c) { return std::string(c.health_check_stores ? "true" : "false"); }},
    {"LOG_REPEAT_LIMIT", [](const Config& c) { return std::to_string(c.log_repeat_limit); }},
    {"CLICKHOUSE_SECURE",
     [](const Config& c) { return std::string(c.local_tls.secure ? "true" : "false"); }},
    {"REMOTE_CLICKHOUSE_SECURE",
     [](const Config& c) { return std::string(c.remote_tls.secure ? "true" : "false"); }},
};

// The file settings: where the path (or a secret file's content) goes, and the settings
// that must come with it.
struct FileSetting {
  // Reads back the one Config field the setting fills, so that a setter wired to the wrong field
  // shows up.
  std::function<std::string(const Config&)> field;
  // The other variables a setting needs to be accepted. CLICKHOUSE_CERT_FILE, for one, needs the
  // switch for TLS and its key; without them the rules between settings would add refusals of
  // their own.
  Vars with;
  bool secret_content = false;  // the field holds the file's content, not its path
};
// /dev/null serves as the partner file where a pair is needed: it can be read and is there without
// being created. Its content does not matter, because loading the settings does not parse
// certificates or keys.
const std::map<std::string, FileSetting> kFileSettings = {
    {"CLICKHOUSE_PASS_FILE", {[](const Config& c) { return c.store.local.password; }, {}, true}},
    {"REMOTE_CLICKHOUSE_PASS_FILE",
     {[](const Config& c) { return c.store.remote.password; }, {}, true}},
    {"CLICKHOUSE_CA_FILE",
     {[](const Config& c) { return c.local_tls.files.ca_file; }, {{"CLICKHOUSE_SECURE", "true"}}}},
    {"CLICKHOUSE_CERT_FILE",
     {[](const Config& c) { return c.local_tls.files.cert_file; },
      {{"CLICKHOUSE_SECURE", "true"}, {"CLICKHOUSE_KEY_FILE", "/dev/null"}}}},
    {"CLICKHOUSE_KEY_FILE",
     {[](const Config& c) { return c.local_tls.files.key_file; },
      {{"CLICKHOUSE_SECURE", "true"}, {"CLICKHOUSE_CERT_FILE", "/dev/null"}}}},
    {"REMOTE_CLICKHOUSE_CA_FILE",
     {[](const Config& c) { return c.remote_tls.files.ca_file; },
      {{"REMOTE_CLICKHOUSE_SECURE", "true"}}}},
    {"REMOTE_CLICKHOUSE_CERT_FILE",
     {[](const Config& c) { return c.remote_tls.files.cert_file; },
      {{"REMOTE_CLICKHOUSE_SECURE", "true"}, {"REMOTE_CLICKHOUSE_KEY_FILE", "/dev/null"}}}},
    {"REMOTE_CLICKHOUSE_KEY_FILE",
     {[](const Config& c) { return c.remote_tls.files.key_file; },
      {{"REMOTE_CLICKHOUSE_SECURE", "true"}, {"REMOTE_CLICKHOUSE_CERT_FILE", "/dev/null"}}}},
    {"API_TOKENS_FILE", {[](const Config& c) { return c.api_tokens_file; }, {}}},
    {"TLS_CERT_FILE",
     {[](const Config& c) { return c.api_tls.cert_file; }, {{"TLS_KEY_FILE", "/dev/null"}}}},
    {"TLS_KEY_FILE",
     {[](const Config& c) { return c.api_tls.key_file; }, {{"TLS_CERT_FILE", "/dev/null"}}}},
};

// A file of the test's own with `content`, removed when the object goes away.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char name[] = "/tmp/cost-config-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      // Compares the count of bytes written, so a short write fails the test here and not later as
      // a puzzling password.
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives the duration text the config field is expected to have: "007" becomes "7s" and "60"
// becomes "1m". It is meant for good values only, since std::stoll throws on a text without a
// number.
std::string SecondsShown(const std::string& value) {
  return absl::FormatDuration(absl::Seconds(std::stoll(value)));
}

TEST(StrictTest, EachStrictSettingTakesItsRuleAndRefusesAnythingElse) {
  // Collects the strict names from the table and compares them with the names that have cases. A
  // new strict setting fails here until it gets an entry in one of the two maps, and so does an
  // entry whose setting is gone or has become lenient.
  std::set<std::string> strict;
  for (const Setting& s : Settings()) {
    if (Strict(s.rule)) strict.insert(std::string(s.name));
  }
  std::set<std::string> tested;
  for (const auto& [name, field] : kStrictFields) tested.insert(name);
  for (const auto& [name, file] : kFileSettings) tested.insert(name);
  ASSERT_EQ(strict, tested) << "every strict setting has its cases here";

  // Each kind of strict rule: its good and bad values, how a good one reads, what it allows.
  struct Kind {
    // References to the value lists above, which live as long as the program, so a Kind does not
    // copy them.
    const std::vector<std::string>& good;
    const std::vector<std::string>& bad;
    std::function<std::string(const std::string&)> shown;
    std::string allowed;
  };
  const Kind seconds{kGoodSeconds, kBadSeconds, SecondsShown,
                     "a whole number of seconds from 1 to 86400"};
  const Kind hours{
      kGoodHours, kBadHours,
      [](const std::string& v) { return absl::FormatDuration(absl::Hours(std::stoll(v))); },
      "a whole number of hours from 0 to 720"};
  const Kind count{kGoodCount, kBadCount,
                   [](const std::string& v) { return std::to_string(std::stoll(v)); },
                   "a whole number from 0 to 1000000"};
  // The expected text has no backquotes, because a refusal is written without markup. A good
  // switch value reads back as itself.
  const Kind switches{kGoodSwitch, kBadSwitch, [](const std::string& v) { return v; },
                      "true or false"};
  for (const auto& [name, field] : kStrictFields) {
    // The kind is chosen by the name's ending, and a name that matches nothing is treated as a
    // switch. A second setting with a Count rule would need its own branch here.
    const Kind& kind = name.ends_with("_SECONDS")   ? seconds
                       : name.ends_with("_HOURS")   ? hours
                       : name == "LOG_REPEAT_LIMIT" ? count
                                                    : switches;
    // The reference for the refused values below: after a refusal the field must equal what an
    // empty environment gives.
    const Config defaults = LoadFrom({}).config;
    for (const std::string& good : kind.good) {
      const Loaded loaded = LoadFrom({{name, good}});
      EXPECT_THAT(loaded.refusals, IsEmpty()) << name << "=" << good;
      // Reading the field back also proves that the value reached it; the missing refusal alone
      // would not show that.
      EXPECT_EQ(field(loaded.config), kind.shown(good)) << name << "=" << good;
    }
    for (const std::string& bad : kind.bad) {
      const Loaded loaded = LoadFrom({{name, bad}});
      // An assertion that stops the test, because the next line takes the first element.
      ASSERT_EQ(loaded.refusals.size(), 1u) << name << "=" << bad;
      const Refusal& r = loaded.refusals[0];
      EXPECT_EQ(r.name, name);
      EXPECT_EQ(r.value, bad);
      EXPECT_EQ(r.allowed, kind.allowed) << name;
      // The setting holds its default; the error names variable, value and rule.
      EXPECT_EQ(field(loaded.config), field(defaults)) << name << "=" << bad;
      // Checks the whole sentence a user sees, for instance LOG_REPEAT_LIMIT="ten": must be a
      // whole number from 0 to 1000000.
      EXPECT_EQ(loaded.Error().Text(), name + "=\"" + bad + "\": must be " + r.allowed);
    }
  }
}

// A file setting takes a file that can be read, and refuses a path that names none, saying
// what the system said of it.
TEST(StrictTest, FileSettingsTakeReadableFilesOnly) {
  // The content differs from the path, and it ends in a line feed, so the check below can tell
  // whether a setting stored the path or the trimmed content.
  const TempFile file("line one\n");
  for (const auto& [name, setting] : kFileSettings) {
    SCOPED_TRACE(name);
    // Starts from a copy of the companions and adds the setting itself, so that only the file
    // under test can cause a refusal.
    Vars good = setting.with;
    good[name] = file.path();
    const Loaded loaded = LoadFrom(good);
    EXPECT_THAT(loaded.refusals, IsEmpty()) << loaded.Error().Text();
    EXPECT_EQ(setting.field(loaded.config), setting.secret_content ? "line one" : file.path());

    // Two different failures: a path that does not exist, and a directory, which exists but cannot
    // be read as a file. Both reasons are the system's own words.
    const struct {
      std::string path;
      std::string why;
    } bad[] = {{file.path() + ".missing", "No such file or directory"}, {"/tmp", "Is a directory"}};
    for (const auto& b : bad) {
      Vars vars = setting.with;
      vars[name] = b.path;
      const Loaded refused = LoadFrom(vars);
      // Exactly one refusal, although the setting may belong to a pair: the pair rule looks at
      // what was given, and an unreadable path was given.
      ASSERT_EQ(refused.refusals.size(), 1u) << refused.Error().Text();
      EXPECT_EQ(refused.refusals[0].name, name);
      // The path is shown even for a password file, because only the content is secret.
      EXPECT_EQ(refused.Error().Text(),
                name + "=\"" + b.path + "\": must be a file that can be read (" + b.why + ")");
    }
  }
}

// A password file gives its content less one final line feed, read once at start-up.
TEST(StrictTest, APasswordFileGivesItsContentWithoutTheFinalLineFeed) {
  // A file that ends in two line feeds loses just one, blanks inside and around are kept, and a
  // carriage return before the line feed stays. An empty file is accepted and gives an empty
  // password.
  const struct {
    std::string content;
    std::string password;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {" pa ss \r\n", " pa ss \r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const TempFile file(c.content);
    // One file feeds both stores at once, which also shows that each _FILE setting writes to its
    // own store.
    const Loaded loaded = LoadFrom(
        {{"CLICKHOUSE_PASS_FILE", file.path()}, {"REMOTE_CLICKHOUSE_PASS_FILE", file.path()}});
    EXPECT_THAT(loaded.refusals, IsEmpty());
    EXPECT_EQ(loaded.config.store.local.password, c.password);
    EXPECT_EQ(loaded.config.store.remote.password, c.password);
  }
}

// The rules between settings: a secret in both forms, half a certificate pair, a store's TLS
// file without TLS, and the secure port as the default of a store that speaks TLS.
TEST(StrictTest, SettingsThatHoldTogether) {
  // The file's content and the variable's value in the first case both begin with "from-the", so
  // that one search below finds either of them in an error text.
  const TempFile pass("from-the-file\n");
  const struct {
    // The expected error is the whole text. A second refusal would add "; " and more words, so a
    // match also proves that there was only one.
    Vars vars;
    std::string error;  // "" when taken
  } cases[] = {
      {{{"CLICKHOUSE_PASS", "from-the-variable"}, {"CLICKHOUSE_PASS_FILE", pass.path()}},
       "CLICKHOUSE_PASS_FILE=\"" + pass.path() + "\": must be empty while CLICKHOUSE_PASS is set"},
      {{{"REMOTE_CLICKHOUSE_PASS", "x"}, {"REMOTE_CLICKHOUSE_PASS_FILE", pass.path()}},
       "REMOTE_CLICKHOUSE_PASS_FILE=\"" + pass.path() +
           "\": must be empty while REMOTE_CLICKHOUSE_PASS is set"},
      {{{"CLICKHOUSE_CA_FILE", pass.path()}},
       "CLICKHOUSE_CA_FILE=\"" + pass.path() +
           "\": must be empty unless CLICKHOUSE_SECURE is true"},
      {{{"REMOTE_CLICKHOUSE_SECURE", "false"}, {"REMOTE_CLICKHOUSE_CA_FILE", pass.path()}},
       "REMOTE_CLICKHOUSE_CA_FILE=\"" + pass.path() +
           "\": must be empty unless REMOTE_CLICKHOUSE_SECURE is true"},
      {{{"CLICKHOUSE_SECURE", "true"}, {"CLICKHOUSE_CERT_FILE", pass.path()}},
       "CLICKHOUSE_CERT_FILE=\"" + pass.path() +
           "\": must be set together with CLICKHOUSE_KEY_FILE"},
      {{{"REMOTE_CLICKHOUSE_SECURE", "true"}, {"REMOTE_CLICKHOUSE_KEY_FILE", pass.path()}},
       "REMOTE_CLICKHOUSE_KEY_FILE=\"" + pass.path() +
           "\": must be set together with REMOTE_CLICKHOUSE_CERT_FILE"},
      {{{"TLS_KEY_FILE", pass.path()}},
       "TLS_KEY_FILE=\"" + pass.path() + "\": must be set together with TLS_CERT_FILE"},
      {{{"TLS_CERT_FILE", pass.path()}, {"TLS_KEY_FILE", pass.path()}}, ""},
      {{{"CLICKHOUSE_SECURE", "true"},
        {"CLICKHOUSE_CERT_FILE", pass.path()},
        {"CLICKHOUSE_KEY_FILE", pass.path()},
        {"CLICKHOUSE_CA_FILE", pass.path()}},
       ""},
  };
  for (const auto& c : cases) {
    const Loaded loaded = LoadFrom(c.vars);
    // Cases without an error are checked for an empty list of refusals, and their error text is
    // printed if that fails.
    if (c.error.empty()) {
      EXPECT_THAT(loaded.refusals, IsEmpty()) << loaded.Error().Text();
    } else {
      EXPECT_EQ(loaded.Error().Text(), c.error);
    }
    // Neither form of the password may show up in the error, not even when the refusal is about
    // the password itself.
    EXPECT_THAT(loaded.Error().Text(), Not(HasSubstr("from-the")));
  }

  const struct {
    Vars vars;
    // The expected ports after the load, local first. They cover both defaults, the switch to 9440
    // for either store by itself, an empty port that counts as unset, and a given port, even 9000,
    // that TLS does not change.
    std::string local, remote;
  } ports[] = {
      {{}, "9000", "9000"},
      {{{"CLICKHOUSE_SECURE", "true"}, {"REMOTE_CLICKHOUSE_SECURE", "true"}}, "9440", "9440"},
      {{{"CLICKHOUSE_SECURE", "true"}, {"CLICKHOUSE_PORT", ""}}, "9440", "9000"},
      {{{"CLICKHOUSE_SECURE", "true"}, {"CLICKHOUSE_PORT", "19440"}}, "19440", "9000"},
      {{{"REMOTE_CLICKHOUSE_SECURE", "true"}, {"REMOTE_CLICKHOUSE_PORT", "9000"}}, "9000", "9000"},
  };
  for (const auto& p : ports) {
    const Loaded loaded = LoadFrom(p.vars);
    // Filling in the port is not a refusal: turning on TLS without naming a port is a complete
    // setting.
    EXPECT_THAT(loaded.refusals, IsEmpty());
    EXPECT_EQ(loaded.config.store.local.port, p.local);
    EXPECT_EQ(loaded.config.store.remote.port, p.remote);
  }
}

// The map behind the environment is sorted by name and would put COLLECTOR_ENABLED first. The
// expected order has the HTTP time-out first, as in the table, so the order must come from the
// table and not from the environment.
TEST(StrictTest, EveryRefusalIsNamedInTheTablesOrder) {
  const Loaded loaded = LoadFrom({{"HEALTH_CHECK_STORES", "yes"},
                                  {"COLLECTOR_ENABLED", "flase"},
                                  {"HTTP_HEADER_TIMEOUT_SECONDS", "abc"},
                                  {"PORT", "not checked here"}});
  // Views are enough here, since they point to the names in the table.
  std::vector<std::string_view> names;
  for (const Refusal& r : loaded.refusals) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAre("HTTP_HEADER_TIMEOUT_SECONDS", "COLLECTOR_ENABLED",
                                 "HEALTH_CHECK_STORES"));
  // One error carries the three refusals, so a user can correct them in one go.
  EXPECT_EQ(loaded.Error().Text(),
            "HTTP_HEADER_TIMEOUT_SECONDS=\"abc\": must be a whole number of seconds from 1 to "
            "86400; COLLECTOR_ENABLED=\"flase\": must be true or false; "
            "HEALTH_CHECK_STORES=\"yes\": must be true or false");
  // The rest is read as usual.
  EXPECT_EQ(loaded.config.port, "not checked here");
}

// The settings the service has always had keep their lenient rules.
TEST(LenientTest, TheFallbacksStayAsTheyWere) {
  // Texts that do not read as a number give the default 15, while numbers that do are kept
  // whatever they mean, 0 and -3 included. The largest signed 64-bit number is still taken; one
  // more no longer fits and gives 15.
  const struct {
    std::string value;
    int64_t want;
  } minutes[] = {
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {" 5", 15},
      {"5m", 15},
      {"1.5", 15},
      {"1_0", 15},
      {"0", 0},  // the collector refuses 0 itself
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 15},
  };
  for (const auto& c : minutes) {
    const Loaded loaded = LoadFrom({{"COLLECTOR_INTERVAL_MINUTES", c.value}});
    // Lenient also means silent: a replaced value leaves no refusal behind.
    EXPECT_THAT(loaded.refusals, IsEmpty()) << c.value;
    EXPECT_EQ(loaded.config.collector.interval_minutes, c.want) << c.value;
  }

  // Names count in any letter case and numbers from -128 to 127 are taken as they are, so 100 is
  // stored although it has no name here. "200" is out of range and " info" has a blank, so both
  // fall back to the lowest level.
  const struct {
    std::string value;
    logger::Level want;
  } levels[] = {
      {"DEBUG", logger::Level::kDebug},
      {"warn", logger::Level::kWarn},
      {"3", logger::Level::kError},
      {"fatal", logger::Level::kFatal},
      {"disabled", logger::Level::kDisabled},
      {"100", static_cast<logger::Level>(100)},
      {"-1", logger::Level::kTrace},
      // No level: every level is written.
      {"verbose", logger::Level::kTrace},
      {"200", logger::Level::kTrace},
      {" info", logger::Level::kTrace},
  };
  for (const auto& c : levels) {
    const Loaded loaded = LoadFrom({{"LOG_LEVEL", c.value}});
    EXPECT_THAT(loaded.refusals, IsEmpty()) << c.value;
    EXPECT_EQ(loaded.config.log_level, c.want) << c.value;
  }

  // Texts are taken verbatim: a port is only checked when it is listened on or dialled.
  const Loaded texts = LoadFrom({{"PORT", "abc"},
                                 {"HEALTHCHECK_PORT", "70000"},
                                 {"CLICKHOUSE_HOST", " [::1] "},
                                 {"CLICKHOUSE_PORT", "nine"},
                                 {"REMOTE_CLICKHOUSE_HOST", "fleet.example"},
                                 {"CLICKHOUSE_CLUSTER", "two_shards"},
                                 {"COST_PRICE_LIST", "/etc/cost/prices.json"},
                                 {"MALLOC_ARENA_MAX", "6"},
                                 {"GLIBC_TUNABLES", "glibc.malloc.arena_max=6"}});
  // Texts such as "abc" or "70000" for a port pass without a refusal, because a Text rule checks
  // nothing.
  EXPECT_THAT(texts.refusals, IsEmpty());
  EXPECT_EQ(texts.config.port, "abc");
  EXPECT_EQ(texts.config.health_port, "70000");
  // The blanks around the address are still there: the text is neither trimmed nor parsed.
  EXPECT_EQ(texts.config.store.local.host, " [::1] ");
  EXPECT_EQ(texts.config.store.local.port, "nine");
  EXPECT_EQ(texts.config.store.remote.host, "fleet.example");
  EXPECT_EQ(texts.config.store.cluster, "two_shards");
  EXPECT_EQ(texts.config.price_list, "/etc/cost/prices.json");
  EXPECT_EQ(texts.config.heap.malloc_arena_max, "6");
  EXPECT_EQ(texts.config.heap.glibc_tunables, "glibc.malloc.arena_max=6");
}

TEST(SecretTest, PasswordsAreSecretAndASecretIsNeverShown) {
  std::vector<std::string_view> secrets;
  for (const Setting& s : Settings()) {
    if (s.secret) secrets.push_back(s.name);
  }
  // The exact list guards both ways: a password that loses its flag fails, and so does a new
  // secret setting until it is added. The _FILE settings are not in it, since their value is a
  // path.
  EXPECT_THAT(secrets, ElementsAre("CLICKHOUSE_PASS", "REMOTE_CLICKHOUSE_PASS", "REDIS_PASSWORD"));

  // A refused secret says which setting and what it must be, never what it was.
  const Setting secret{"TEST_SECRET_SECONDS", "1",
                       Seconds{1, 10, [](Config& c, absl::Duration d) { c.http.idle_timeout = d; }},
                       "a secret", true};
  // Calls Apply with a setting made up for the test. The table's own secret settings have Text
  // rules, which refuse nothing, so no environment could bring about the refusal of a secret
  // value.
  Config config;
  const std::optional<Refusal> r = Apply(secret, "hunter2-Pa55", config);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "TEST_SECRET_SECONDS");
  // The value is gone from the refusal itself and not just from its text.
  EXPECT_EQ(r->value, "");
  EXPECT_EQ(r->Text(),
            "TEST_SECRET_SECONDS (a secret, not shown): must be a whole number of seconds from 1 "
            "to 10");

  // The passwords themselves: taken as given, and absent from a refusal beside them.
  const Loaded loaded = LoadFrom({{"CLICKHOUSE_PASS", "local-Pa55"},
                                  {"REMOTE_CLICKHOUSE_PASS", "remote-Pa55"},
                                  {"REDIS_PASSWORD", "redis-Pa55"},
                                  {"COLLECTOR_ENABLED", "local-Pa55"}});
  // Being secret changes only what is shown; the passwords still reach the config unaltered.
  EXPECT_EQ(loaded.config.store.local.password, "local-Pa55");
  EXPECT_EQ(loaded.config.store.remote.password, "remote-Pa55");
  EXPECT_EQ(loaded.config.redis.password, "redis-Pa55");
  // Only COLLECTOR_ENABLED is refused. It was given the same text as the local password, and being
  // no secret it shows that text, so the checks below look for the other two passwords.
  ASSERT_EQ(loaded.refusals.size(), 1u);
  EXPECT_THAT(loaded.Error().Text(), Not(HasSubstr("remote-Pa55")));
  EXPECT_THAT(loaded.Error().Text(), Not(HasSubstr("redis-Pa55")));
}

// --help and the README list every setting once, in the table's order, with its default;
// --help without the README's markup, and each strict setting with what it allows.
TEST(TablesTest, HelpAndMarkdownListEverySettingInOrder) {
  // The two listings are read side by side, one line of each per setting, which ties their order
  // to the table's.
  std::istringstream help(HelpTable());
  std::istringstream markdown(MarkdownTable());
  std::string line;
  // The two header lines of the Markdown table have to be taken off first; the help listing has
  // none.
  ASSERT_TRUE(std::getline(markdown, line));
  EXPECT_EQ(line, "| Variable | Default | Effect |");
  ASSERT_TRUE(std::getline(markdown, line));
  EXPECT_EQ(line, "|---|---|---|");
  std::set<std::string_view> names;
  for (const Setting& s : Settings()) {
    // Inserting into a set reports whether the name was new, so a row copied and not renamed is
    // caught.
    EXPECT_TRUE(names.insert(s.name).second) << s.name << " is listed twice";
    const std::string shown_default = s.default_value.empty() ? "" : std::string(s.default_value);

    ASSERT_TRUE(std::getline(help, line)) << s.name;
    EXPECT_TRUE(line.starts_with("  " + std::string(s.name) + " ")) << line;
    // The blanks around the default keep a short one from matching inside a longer number or word,
    // and they show that the columns are kept apart.
    EXPECT_THAT(line, HasSubstr(" " + (shown_default.empty() ? "(empty)" : shown_default) + " "))
        << line;
    // A leftover backquote or link would mean that some markup got past the step that makes plain
    // text.
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
    EXPECT_EQ(line.find("]("), std::string::npos) << line;

    ASSERT_TRUE(std::getline(markdown, line)) << s.name;
    const std::string default_cell = shown_default.empty() ? "empty" : "`" + shown_default + "`";
    EXPECT_TRUE(line.starts_with("| `" + std::string(s.name) + "` | " + default_cell + " | "))
        << line;
    // A row of three cells has four bars. One more would come from a help text and would open a
    // fourth cell.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 4) << "a '|' in the help: " << line;

    if (Strict(s.rule)) {
      // `line` holds the Markdown row at this point, with its backquotes, so it can be compared
      // with Allowed as it is.
      EXPECT_THAT(line, HasSubstr(Allowed(s.rule) + "; any other value stops the start-up"));
    }
  }
  // Both streams must be used up, so neither listing has lines that belong to no setting.
  EXPECT_FALSE(std::getline(help, line)) << line;
  EXPECT_FALSE(std::getline(markdown, line)) << line;

  // The same passage in both forms: the help keeps only the link's text, while the Markdown keeps
  // the link.
  EXPECT_THAT(HelpTable(), HasSubstr("(see Price list)"));
  EXPECT_THAT(MarkdownTable(), HasSubstr("(see [Price list](#price-list))"));
  // The note about allowed values is added before the markup is taken out, so it loses its
  // backquotes too.
  EXPECT_THAT(HelpTable(), HasSubstr("(true or false; any other value stops the start-up)"));
}

}  // namespace
}  // namespace config
