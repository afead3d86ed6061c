// The service's settings: the one table of every environment variable it reads (name,
// default, rule, help), and the plain values each module takes from it.
//
//   const config::Loaded loaded = config::Load(config::ProcessEnvironment());
//   logger::SetGlobalLevel(loaded.config.log_level);
//   if (errors::Error err = loaded.Error()) logger::Fatal(2).Err(err).Msg("Invalid setting");
//
// main reads the table once, before anything starts; no other part of the service reads the
// environment. A variable that is unset or set to the empty text takes its default. The
// settings the service has always had keep their lenient rules: a text is taken verbatim
// (PORT is not checked until it is listened on), a whole number that does not read as one
// gives the default, and a LOG_LEVEL that names no level writes every level. The later
// ones are strict: a switch is exactly `true` or `false`, seconds are a whole number within
// their range, a file must be readable, and any other value is refused, so that a mistyped
// value stops the start-up instead of running with a setting nobody asked for. A secret (a
// password) never appears in the text of a refusal.
//
// Some settings hold together: a secret given both in its variable and in its _FILE form, a
// certificate without its key (or a key without its certificate), or a TLS file for a store
// that does not speak TLS is refused; a store that speaks TLS and has no port set listens on
// 9440, ClickHouse's secure native port.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/tls/tls.h"
#include "services/cost/store/store.h"

namespace config {

// Whether this process collects, and how often.
struct CollectorSchedule {
  bool enabled = true;
  // As given; collector::Interval::FromMinutes decides what a number that gives no period
  // (zero, negative, too large) means.
  int64_t interval_minutes = 15;
  // How far back windows that were not collected are still collected.
  absl::Duration backfill = absl::Hours(24);
};

// The shared settings of a Redis that the service reads and never uses.
struct RedisSettings {
  std::string host;
  std::string port;
  std::string password;
};

// glibc's own settings of its heap, which the service's heap bound defers to.
struct HeapSettings {
  std::string malloc_arena_max;  // MALLOC_ARENA_MAX
  std::string glibc_tunables;    // GLIBC_TUNABLES
};

// TLS to one store. The context is made from the files by the entry (tls::MakeClientContext)
// and handed to the store.
struct StoreTls {
  bool secure = false;
  tls::ClientFiles files;
};

// Every setting, as the modules take them.
struct Config {
  std::string port;         // the cost API's port, as text (every interface)
  std::string health_port;  // the health listener's port, as text (every interface)
  httpserver::Limits http;  // the time-outs of both listeners (their caps are main's)
  // The longest a report may wait on the store: past it its statement is cancelled and the
  // answer is 503.
  absl::Duration request_timeout = absl::Seconds(30);
  logger::Level log_level = logger::Level::kInfo;
  // Lines of one kind the log writes a second (logger::SetRepeatLimit); 0: every line.
  int64_t log_repeat_limit = 10;
  bool health_check_stores = false;  // readiness checks both stores
  CollectorSchedule collector;
  store::StoreConfig store;
  StoreTls local_tls;
  StoreTls remote_tls;
  std::string api_tokens_file;  // the API's bearer tokens; empty: the API asks for none
  tls::ServerFiles api_tls;     // both set: the API port speaks HTTPS only
  std::string price_list;       // the price list's path; empty: the built-in rates
  RedisSettings redis;
  HeapSettings heap;
};

// The rules, each with where its value goes. A setting's rule reads its text: the
// variable's value, or the default when the variable is unset or empty.

// Any text, verbatim.
struct Text {
  void (*set)(Config&, std::string);
};
// An optional sign and ASCII digits within the signed 64-bit range (text::ParseInt); any
// other text gives the default, silently.
struct WholeNumber {
  void (*set)(Config&, int64_t);
};
// A level name in any case or a number from -128 to 127 (logger::ParseLevel); any other
// text gives the lowest level, so that every line is written.
struct LogLevel {
  void (*set)(Config&, logger::Level);
};
// Strict: exactly "true" or "false".
struct Switch {
  void (*set)(Config&, bool);
};
// Strict: a whole number of seconds from `min` to `max`, written as text::ParseInt reads it.
struct Seconds {
  int64_t min;
  int64_t max;
  void (*set)(Config&, absl::Duration);
};
// Strict: a whole number of hours from `min` to `max`, written as text::ParseInt reads it.
struct Hours {
  int64_t min;
  int64_t max;
  void (*set)(Config&, absl::Duration);
};
// Strict: a whole number from `min` to `max`, written as text::ParseInt reads it.
struct Count {
  int64_t min;
  int64_t max;
  void (*set)(Config&, int64_t);
};
// Strict: the path of a file that can be read now; empty: none.
struct File {
  void (*set)(Config&, std::string);
};
// Strict: the path of a file that holds a secret, read once: the secret is its content
// without one final line feed. Empty: the setting leaves the secret alone.
struct SecretFile {
  void (*set)(Config&, std::string);
};
using Rule =
    std::variant<Text, WholeNumber, LogLevel, Switch, Seconds, Hours, Count, File, SecretFile>;

// Whether `rule` refuses values (and a refused value ends the start-up).
bool Strict(const Rule& rule);
// What a strict `rule` allows ("`true` or `false`"), with code in backquotes; empty for a
// lenient one.
std::string Allowed(const Rule& rule);

// One environment variable the service reads.
struct Setting {
  std::string_view name;
  std::string_view default_value;  // as text; empty: the empty text
  Rule rule;
  // One line: what it does, for --help and the README. Code is in backquotes and a link
  // to a part of the README is written [text](#anchor); --help shows both as plain text.
  std::string_view help;
  bool secret = false;  // never shown: not in the log, not in an error text
};

// Every setting, in the order --help and the README list them.
std::span<const Setting> Settings();

// A value that a strict rule refused, or that does not go with another setting.
struct Refusal {
  std::string_view name;
  std::string value;  // as given; empty for a secret
  bool secret = false;
  // What it must be: Allowed() of its rule without markup, and why the value is not
  // ("a readable file (No such file or directory)"), or what another setting asks of it.
  std::string allowed;

  // `NAME="value": must be <allowed>`; a secret's value is left out.
  std::string Text() const;
};

// Reads `text` (the variable's value, or the default when unset or empty) into `config` by
// `setting`'s rule. A strict rule that refuses it leaves `config` as it was and returns the
// refusal.
std::optional<Refusal> Apply(const Setting& setting, std::string_view text, Config& config);

// Where the settings come from: a variable's value, or absent when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment ProcessEnvironment();

// The settings read from an environment.
struct Loaded {
  // Every setting; a refused one holds its default. The log level always holds, since no
  // value of LOG_LEVEL is refused: the line that reports the refusals is written at it.
  Config config;
  std::vector<Refusal> refusals;  // in the table's order

  // One error naming every refusal ("; " between them); absent when there is none.
  errors::Error Error() const;
};

// Reads every setting of the table from `env`.
Loaded Load(const Environment& env);

// The settings as --help lists them: a line each, two blanks, the name, the default
// ("(empty)" for the empty text) and the help without markup, in aligned columns.
std::string HelpTable();

// The settings as the README's table, in Markdown: a header row "| Variable | Default |
// Effect |", then a row each.
std::string MarkdownTable();

}  // namespace config
