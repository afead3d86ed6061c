/*
 * Turns environment variables into a filled Config by walking one static table, whose rows pair a
 * name and default with a rule and the setter that stores the value. Load asks the Environment for
 * a name, falls back to the default on an absent or empty text, and hands the text to Apply, which
 * visits the rule with a Reader; a refused text is recorded and the default stored in its place.
 * HoldTogether runs after that loop, because it compares settings and adjusts values already read.
 * The help and Markdown tables are printed from the same rows, so the documentation follows the
 * table.
 */
#include "services/cost/config/config.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "pkg/files/files.h"
#include "pkg/text/integer.h"

namespace config {

namespace {

// The longest time-out a setting may give: a day.
constexpr int64_t kDay = 86400;

// Row order matters beyond the listing: Load applies the rows from top to bottom, and a later row
// may write the same field as an earlier one. CLICKHOUSE_PASS stores the empty text when unset, so
// its _FILE row must come after it or the file's content would be wiped; the REMOTE_ pair works
// alike. The setters are lambdas without captures, since the rules hold plain function pointers. A
// help text must not contain a vertical bar, which would split its Markdown row. A row that leaves
// out the last member is not secret.
const Setting kSettings[] = {
    {"PORT", "8077", Text{[](Config& c, std::string v) { c.port = std::move(v); }},
     "port of the cost API (all interfaces)"},
    {"HEALTHCHECK_PORT", "11011",
     Text{[](Config& c, std::string v) { c.health_port = std::move(v); }},
     "port of the health probes and `/metrics` (all interfaces)"},
    {"HTTP_HEADER_TIMEOUT_SECONDS", "60",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.http.header_timeout = d; }},
     "seconds from a request's first byte to the end of its header section (both ports); "
     "past it: 408 and the connection closes"},
    {"HTTP_IDLE_TIMEOUT_SECONDS", "300",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.http.idle_timeout = d; }},
     "seconds a connection may wait for its next (or first) request before it is closed"},
    {"HTTP_WRITE_TIMEOUT_SECONDS", "60",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.http.write_timeout = d; }},
     "seconds an answer may wait for the client to take any of it before the connection is "
     "closed"},
    {"API_REQUEST_TIMEOUT_SECONDS", "30",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.request_timeout = d; }},
     "seconds a cost report may take from its start; past it its statement is cancelled on "
     "the store and the answer is 503 \"Request timed out\""},
    {"API_TOKENS_FILE", "",
     File{[](Config& c, std::string v) { c.api_tokens_file = std::move(v); }},
     "a file of bearer tokens, one a line (blank lines and lines that start with `#` left "
     "out); set, every route of the API port but the dashboard's page answers 401 without "
     "`Authorization: Bearer <token>`; read again when it changes (looked at every 5 s) and "
     "on SIGHUP; empty: no token is asked for (see [Who may ask](#who-may-ask))"},
    {"TLS_CERT_FILE", "",
     File{[](Config& c, std::string v) { c.api_tls.cert_file = std::move(v); }},
     "PEM certificate of the API port, its chain after it; with `TLS_KEY_FILE` the API port "
     "speaks HTTPS only (TLS 1.2 or later); both loaded again when either changes (looked at "
     "every 5 s); the health port stays plain HTTP"},
    {"TLS_KEY_FILE", "", File{[](Config& c, std::string v) { c.api_tls.key_file = std::move(v); }},
     "the PEM private key of `TLS_CERT_FILE` (not encrypted)"},
    {"COLLECTOR_INTERVAL_MINUTES", "15",
     WholeNumber{[](Config& c, int64_t v) { c.collector.interval_minutes = v; }},
     "collection interval in whole minutes; anything but a plain whole number gives 15, and "
     "so does a number below 1 or too large for the clock (with an error line)"},
    {"COLLECTOR_BACKFILL_HOURS", "24",
     Hours{0, 720, [](Config& c, absl::Duration d) { c.collector.backfill = d; }},
     "how far back the collector collects the windows it has not collected yet (after a stop, an "
     "outage or on an empty store): those that ended within this many hours; `0`: only the "
     "latest window that has ended"},
    {"COLLECTOR_ENABLED", "true", Switch{[](Config& c, bool v) { c.collector.enabled = v; }},
     "`false`: this process runs no collector, only the API and the probes; `true`: it runs "
     "the collector"},
    {"LOG_LEVEL", "info", LogLevel{[](Config& c, logger::Level v) { c.log_level = v; }},
     "lowest level written: `debug`, `info`, `error`, `fatal` (any case) or a number "
     "-128..127; any other value writes every level"},
    {"LOG_REPEAT_LIMIT", "10",
     Count{0, 1000000, [](Config& c, int64_t v) { c.log_repeat_limit = v; }},
     "lines of one kind (the same level, message and call site) written a second; the rest "
     "are counted, and once the second has ended one line of the kind gives the count as "
     "`suppressed`; `0`: every line is written (fatal lines are never held back)"},
    {"HEALTH_CHECK_STORES", "false", Switch{[](Config& c, bool v) { c.health_check_stores = v; }},
     "`true`: readiness checks both stores (a failing local store gives 503, a failing remote "
     "one \"partially available\"); `false`: no checks"},
    {"CLICKHOUSE_HOST", "localhost",
     Text{[](Config& c, std::string v) { c.store.local.host = std::move(v); }},
     "local store host (an IPv6 literal in brackets)"},
    {"CLICKHOUSE_PORT", "9000",
     Text{[](Config& c, std::string v) { c.store.local.port = std::move(v); }},
     "local store port (native protocol); unset with `CLICKHOUSE_SECURE=true`: `9440`"},
    {"CLICKHOUSE_USER", "default",
     Text{[](Config& c, std::string v) { c.store.local.user = std::move(v); }}, "local store user"},
    {"CLICKHOUSE_PASS", "",
     Text{[](Config& c, std::string v) { c.store.local.password = std::move(v); }},
     "local store password (never logged)", true},
    {"CLICKHOUSE_PASS_FILE", "",
     SecretFile{[](Config& c, std::string v) { c.store.local.password = std::move(v); }},
     "a file holding the local store password, read once at start-up (its content without a "
     "final line feed); not together with `CLICKHOUSE_PASS`"},
    {"CLICKHOUSE_DB", "default",
     Text{[](Config& c, std::string v) { c.store.local.database = std::move(v); }},
     "local store database, where `vin_cost_metrics`, `vin_cost_hourly`, `vin_cost_windows` "
     "and the roll-ups are created"},
    {"CLICKHOUSE_SECURE", "false", Switch{[](Config& c, bool v) { c.local_tls.secure = v; }},
     "`true`: the local store is spoken to over TLS (1.2 or later), its certificate verified "
     "and its name checked against `CLICKHOUSE_HOST`; `false`: plain TCP"},
    {"CLICKHOUSE_CA_FILE", "",
     File{[](Config& c, std::string v) { c.local_tls.files.ca_file = std::move(v); }},
     "PEM certificates of the CAs the local store's certificate may come from; empty: the "
     "system's CA store (with `CLICKHOUSE_SECURE=true` only)"},
    {"CLICKHOUSE_CERT_FILE", "",
     File{[](Config& c, std::string v) { c.local_tls.files.cert_file = std::move(v); }},
     "PEM client certificate (and its chain) shown to a local store that asks for one; with "
     "`CLICKHOUSE_KEY_FILE` (with `CLICKHOUSE_SECURE=true` only)"},
    {"CLICKHOUSE_KEY_FILE", "",
     File{[](Config& c, std::string v) { c.local_tls.files.key_file = std::move(v); }},
     "the PEM private key of `CLICKHOUSE_CERT_FILE` (not encrypted)"},
    {"CLICKHOUSE_CLUSTER", "",
     Text{[](Config& c, std::string v) { c.store.cluster = std::move(v); }},
     "a cluster of the local server's configuration: the local tables are created `ON "
     "CLUSTER` as replicated tables with Distributed tables over them; empty: one server (a "
     "cluster the server answers it does not have stops the start-up, with status 2)"},
    {"CLICKHOUSE_DIAL_TIMEOUT_SECONDS", "30",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.store.dial_timeout = d; }},
     "both stores: name resolution, connect and handshake of a new connection within this "
     "many seconds"},
    {"CLICKHOUSE_READ_TIMEOUT_SECONDS", "300",
     Seconds{1, kDay, [](Config& c, absl::Duration d) { c.store.read_timeout = d; }},
     "both stores: the longest single wait of a statement (its send, each packet of its "
     "reply, each insert block and the insert's answer); past it the statement fails and its "
     "connection closes"},
    {"REMOTE_CLICKHOUSE_HOST", "",
     Text{[](Config& c, std::string v) { c.store.remote.host = std::move(v); }},
     "remote store host; empty means no remote store, and every collection fails"},
    {"REMOTE_CLICKHOUSE_PORT", "9000",
     Text{[](Config& c, std::string v) { c.store.remote.port = std::move(v); }},
     "remote store port; unset with `REMOTE_CLICKHOUSE_SECURE=true`: `9440`"},
    {"REMOTE_CLICKHOUSE_USER", "default",
     Text{[](Config& c, std::string v) { c.store.remote.user = std::move(v); }},
     "remote store user"},
    {"REMOTE_CLICKHOUSE_PASS", "",
     Text{[](Config& c, std::string v) { c.store.remote.password = std::move(v); }},
     "remote store password (never logged)", true},
    {"REMOTE_CLICKHOUSE_PASS_FILE", "",
     SecretFile{[](Config& c, std::string v) { c.store.remote.password = std::move(v); }},
     "a file holding the remote store password, read once at start-up (its content without a "
     "final line feed); not together with `REMOTE_CLICKHOUSE_PASS`"},
    {"REMOTE_CLICKHOUSE_DB", "default",
     Text{[](Config& c, std::string v) { c.store.remote.database = std::move(v); }},
     "remote store database, where `vehicle_signal` is read"},
    {"REMOTE_CLICKHOUSE_SECURE", "false",
     Switch{[](Config& c, bool v) { c.remote_tls.secure = v; }},
     "`true`: the remote store is spoken to over TLS (1.2 or later), its certificate verified "
     "and its name checked against `REMOTE_CLICKHOUSE_HOST`; `false`: plain TCP"},
    {"REMOTE_CLICKHOUSE_CA_FILE", "",
     File{[](Config& c, std::string v) { c.remote_tls.files.ca_file = std::move(v); }},
     "PEM certificates of the CAs the remote store's certificate may come from; empty: the "
     "system's CA store (with `REMOTE_CLICKHOUSE_SECURE=true` only)"},
    {"REMOTE_CLICKHOUSE_CERT_FILE", "",
     File{[](Config& c, std::string v) { c.remote_tls.files.cert_file = std::move(v); }},
     "PEM client certificate (and its chain) shown to a remote store that asks for one; with "
     "`REMOTE_CLICKHOUSE_KEY_FILE` (with `REMOTE_CLICKHOUSE_SECURE=true` only)"},
    {"REMOTE_CLICKHOUSE_KEY_FILE", "",
     File{[](Config& c, std::string v) { c.remote_tls.files.key_file = std::move(v); }},
     "the PEM private key of `REMOTE_CLICKHOUSE_CERT_FILE` (not encrypted)"},
    {"COST_PRICE_LIST", "", Text{[](Config& c, std::string v) { c.price_list = std::move(v); }},
     "path of a JSON price list (see [Price list](#price-list)); empty: the built-in rates"},
    {"REDIS_HOST", "localhost", Text{[](Config& c, std::string v) { c.redis.host = std::move(v); }},
     "read at start-up; no effect"},
    {"REDIS_PORT", "6379", Text{[](Config& c, std::string v) { c.redis.port = std::move(v); }},
     "read at start-up; no effect"},
    {"REDIS_PASSWORD", "", Text{[](Config& c, std::string v) { c.redis.password = std::move(v); }},
     "read at start-up; no effect", true},
    {"MALLOC_ARENA_MAX", "",
     Text{[](Config& c, std::string v) { c.heap.malloc_arena_max = std::move(v); }},
     "glibc's own bound on its malloc arenas; set (or `arena_max` in `GLIBC_TUNABLES`), it "
     "stands; empty: one arena per four I/O threads, at least two"},
    {"GLIBC_TUNABLES", "",
     Text{[](Config& c, std::string v) { c.heap.glibc_tunables = std::move(v); }},
     "glibc's own tunables; one that names `arena_max` stands as `MALLOC_ARENA_MAX` does"},
};

// `text` as --help and the log show it: without backquotes, and a link as its text.
std::string Plain(std::string_view text) {
  // Works through the text by index so that a link can be skipped in one jump. For example "(see
  // [Price list](#price-list))" comes out as "(see Price list)".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') continue;
    // Only a bracket followed by "](" and a later ")" counts as a link; otherwise the bracket is
    // copied like any other character.
    if (text[i] == '[') {
      const std::size_t middle = text.find("](", i);
      // When "](" was not found, `middle` is npos and is passed on as `end`, so the one test below
      // covers both ways a link can be incomplete.
      const std::size_t end = middle == std::string_view::npos ? middle : text.find(')', middle);
      if (end != std::string_view::npos) {
        // The link's text goes through Plain again to lose its own backquotes. In "[ab](#c)" the
        // bracket is at 0, `middle` is 3 and `end` is 7: the two characters from 1 are kept.
        out += Plain(text.substr(i + 1, middle - i - 1));
        // Leaves the index on the closing parenthesis; the loop's own increment then steps past
        // it.
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The help of `s` with what a strict rule allows added.
std::string Effect(const Setting& s) {
  // The markup stays in: MarkdownTable prints this text as it is, while HelpTable sends it through
  // Plain. For COLLECTOR_ENABLED the added part is " (`true` or `false`; any other value stops the
  // start-up)".
  std::string effect(s.help);
  if (Strict(s.rule)) effect += " (" + Allowed(s.rule) + "; any other value stops the start-up)";
  return effect;
}

// Reads one setting's text by its rule into a Config (std::visit over the rule).
class Reader {
 public:
  // Keeps references and a view and copies nothing, so the setting, the text and the config must
  // outlive the reader. Apply makes one as a temporary for a single visit.
  Reader(const Setting& setting, std::string_view text, Config& config)
      : setting_(setting), text_(text), config_(config) {}

  std::optional<Refusal> operator()(const Text& r) const {
    // The setter gets its own copy, because the view points into a string that Load drops after
    // each setting.
    r.set(config_, std::string(text_));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const WholeNumber& r) const {
    // A text that does not read as a number gives the default, which does.
    std::optional<int64_t> n = text::ParseInt(text_);
    // The fallback reads the row's default, so "5m" for COLLECTOR_INTERVAL_MINUTES gives 15. A
    // text that does read as a number is kept even if it makes no sense as a period: "0" stores 0
    // and "-3" stores -3.
    if (!n) n = text::ParseInt(setting_.default_value);
    // The 0 is used only if the row's default is not a number either.
    r.set(config_, n.value_or(0));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const LogLevel& r) const {
    // An unknown name or a number out of range falls to kTrace, so a mistyped level shows more of
    // the log and never hides lines.
    r.set(config_, logger::ParseLevel(text_).value_or(logger::Level::kTrace));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const Switch& r) const {
    // The comparison is exact: "TRUE", "1" and " true" are refused. Returning before the setter
    // runs is what leaves the config untouched on a refusal, here and in the other strict rules.
    if (text_ != "true" && text_ != "false") return Refuse(r);
    r.set(config_, text_ == "true");
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const Seconds& r) const {
    const std::optional<int64_t> n = text::ParseInt(text_);
    // The empty optional is tested first, so the value is read only when there is one. Both bounds
    // are included: with 1 to 86400, "86400" passes, while "0" and "86401" are refused. Digits
    // beyond the 64-bit range do not parse and are refused here too.
    if (!n || *n < r.min || *n > r.max) return Refuse(r);
    r.set(config_, absl::Seconds(*n));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const Hours& r) const {
    const std::optional<int64_t> n = text::ParseInt(text_);
    // The lower bound comes from the row and may be 0, as it is for COLLECTOR_BACKFILL_HOURS,
    // where "0" and "720" pass and "721" is refused.
    if (!n || *n < r.min || *n > r.max) return Refuse(r);
    r.set(config_, absl::Hours(*n));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const Count& r) const {
    const std::optional<int64_t> n = text::ParseInt(text_);
    // Bounds are included here as well; for LOG_REPEAT_LIMIT "0" is a valid value with a meaning
    // of its own, not a missing one.
    if (!n || *n < r.min || *n > r.max) return Refuse(r);
    r.set(config_, *n);
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const File& r) const {
    if (!text_.empty()) {
      // The file is read only to find out whether it can be; the content is dropped and the path
      // is what gets stored. The system's reason for a failure ends up in the refusal.
      if (auto read = files::Read(std::string(text_)); !read) return Refuse(r, read.error());
    }
    r.set(config_, std::string(text_));
    return std::nullopt;
  }
  std::optional<Refusal> operator()(const SecretFile& r) const {
    // Returns without calling the setter, so a password already taken from the plain variable
    // survives an unset _FILE setting.
    if (text_.empty()) return std::nullopt;
    auto read = files::Read(std::string(text_));
    if (!read) return Refuse(r, read.error());
    // Here the content is stored rather than the path. Only one line feed goes: "s3cret\n" gives
    // "s3cret", and a second line feed or a carriage return would stay part of the password.
    r.set(config_, std::string(files::WithoutFinalNewline(*read)));
    return std::nullopt;
  }

 private:
  // `why`: what was wrong with the value, added to what the rule allows.
  Refusal Refuse(const Rule& rule, std::string_view why = {}) const {
    // A rule struct passed in converts to a temporary Rule, which lives long enough for Allowed to
    // read it. The backquotes are taken out because the result goes into an error text: "true or
    // false".
    std::string allowed = Plain(Allowed(rule));
    // Gives texts such as "a file that can be read (No such file or directory)".
    if (!why.empty()) allowed += " (" + std::string(why) + ")";
    // The value of a secret is dropped already here, so that nothing which later prints or copies
    // the refusal can show it. The name is a view of the setting's own name and needs that text to
    // stay alive.
    return Refusal{.name = setting_.name,
                   .value = setting_.secret ? "" : std::string(text_),
                   .secret = setting_.secret,
                   .allowed = std::move(allowed)};
  }

  const Setting& setting_;
  std::string_view text_;
  Config& config_;
};

// The setting of the table called `name`.
const Setting& Named(std::string_view name) {
  // A plain search from the top; the result refers to the static table and stays valid for the
  // whole run, even when `name` was a temporary string built from a prefix.
  for (const Setting& s : kSettings) {
    if (s.name == name) return s;
  }
  std::abort();  // a name of this file that the table lacks
}

// The rules between settings. A value that another setting refuses is reset to its default,
// as a refused value is.
void HoldTogether(const Environment& env, Loaded& loaded) {
  // Counts an empty value as unset, as Load does. It asks the environment and not the config, so a
  // path that was already refused still counts as given: an unreadable certificate beside a good
  // key brings one refusal, not a second one about a missing partner. The environment must
  // therefore give the same answer each time it is asked during a load.
  const auto set = [&](std::string_view name) {
    const std::optional<std::string> v = env(name);
    return v && !v->empty();
  };
  const auto refuse = [&](std::string_view name, std::string allowed) {
    // The refusal takes its name from the table row, so it does not depend on the string the
    // caller put together.
    const Setting& s = Named(name);
    loaded.refusals.push_back(Refusal{.name = s.name,
                                      .value = s.secret ? "" : env(name).value_or(""),
                                      .secret = s.secret,
                                      .allowed = std::move(allowed)});
  };
  // The members are references into `loaded.config`, so a change made through them lands in the
  // result, even though the loop variable is const.
  struct Store {
    std::string_view prefix;  // "" or "REMOTE_"
    store::HandleConfig& handle;
    StoreTls& tls;
  };
  // Both stores go through the same rules; the prefix alone turns CLICKHOUSE_PORT into
  // REMOTE_CLICKHOUSE_PORT.
  for (const Store& st : {Store{"", loaded.config.store.local, loaded.config.local_tls},
                          Store{"REMOTE_", loaded.config.store.remote, loaded.config.remote_tls}}) {
    const std::string p(st.prefix);
    // The _FILE row is applied after the plain one, so the password may hold the file's content by
    // now. It is cleared so that neither of the two competing values is left in the config. The
    // refusal names the _FILE setting, whose value is a path and can be shown.
    if (set(p + "CLICKHOUSE_PASS") && set(p + "CLICKHOUSE_PASS_FILE")) {
      refuse(Named(p + "CLICKHOUSE_PASS_FILE").name, "empty while " + p + "CLICKHOUSE_PASS is set");
      st.handle.password.clear();
    }
    for (const char* file : {"CLICKHOUSE_CA_FILE", "CLICKHOUSE_CERT_FILE", "CLICKHOUSE_KEY_FILE"}) {
      // `secure` is taken from the config, where an unset switch is already false. A CA file given
      // on its own is therefore refused as well.
      if (!st.tls.secure && set(p + file)) {
        refuse(Named(p + file).name, "empty unless " + p + "CLICKHOUSE_SECURE is true");
      }
    }
    // Comparing the two booleans finds the case where exactly one is given; both or neither pass.
    if (set(p + "CLICKHOUSE_CERT_FILE") != set(p + "CLICKHOUSE_KEY_FILE")) {
      // The file that is present gets the refusal, and its text names the missing one. With only
      // REMOTE_CLICKHOUSE_KEY_FILE set, that setting must be "set together with
      // REMOTE_CLICKHOUSE_CERT_FILE".
      const bool cert = set(p + "CLICKHOUSE_CERT_FILE");
      refuse(Named(p + (cert ? "CLICKHOUSE_CERT_FILE" : "CLICKHOUSE_KEY_FILE")).name,
             "set together with " + p + (cert ? "CLICKHOUSE_KEY_FILE" : "CLICKHOUSE_CERT_FILE"));
    }
    // By now the config holds "9000" whether it was given or came from the default, so only the
    // environment can tell the two apart. An explicit 9000 on a TLS store is kept.
    if (st.tls.secure && !set(p + "CLICKHOUSE_PORT")) st.handle.port = "9440";
  }
  // The same pair rule for the API port, which has no switch: giving the two files is what turns
  // on HTTPS there.
  if (set("TLS_CERT_FILE") != set("TLS_KEY_FILE")) {
    const bool cert = set("TLS_CERT_FILE");
    refuse(cert ? "TLS_CERT_FILE" : "TLS_KEY_FILE",
           cert ? "set together with TLS_KEY_FILE" : "set together with TLS_CERT_FILE");
    // Empties both paths, so the half that was given does not stay behind.
    loaded.config.api_tls = {};
  }
}

}  // namespace

// Must agree with the Reader overloads that can return a refusal. A new rule type without an
// overload there does not compile, but one left out here or in Allowed compiles and merely loses
// its note in the help and its text in a refusal.
bool Strict(const Rule& rule) {
  return std::holds_alternative<Switch>(rule) || std::holds_alternative<Seconds>(rule) ||
         std::holds_alternative<Hours>(rule) || std::holds_alternative<Count>(rule) ||
         std::holds_alternative<File>(rule) || std::holds_alternative<SecretFile>(rule);
}

// The bounds come from the row, so help and refusals follow a changed range: LOG_REPEAT_LIMIT
// reads "a whole number from 0 to 1000000".
std::string Allowed(const Rule& rule) {
  if (std::holds_alternative<Switch>(rule)) return "`true` or `false`";
  if (std::holds_alternative<File>(rule) || std::holds_alternative<SecretFile>(rule)) {
    return "a file that can be read";
  }
  if (const Seconds* s = std::get_if<Seconds>(&rule)) {
    return "a whole number of seconds from " + std::to_string(s->min) + " to " +
           std::to_string(s->max);
  }
  if (const Hours* h = std::get_if<Hours>(&rule)) {
    return "a whole number of hours from " + std::to_string(h->min) + " to " +
           std::to_string(h->max);
  }
  if (const Count* c = std::get_if<Count>(&rule)) {
    return "a whole number from " + std::to_string(c->min) + " to " + std::to_string(c->max);
  }
  // Reached by Text, WholeNumber and LogLevel. Effect asks Strict first, so this empty text is
  // never put between parentheses in the help.
  return "";
}

// The span covers a static array, so callers may keep it and views of its texts for the life of
// the program.
std::span<const Setting> Settings() { return kSettings; }

// The flag decides what is shown, not an empty value, so a refused secret is still announced as
// one. An ordinary refusal reads COLLECTOR_ENABLED="flase": must be true or false.
std::string Refusal::Text() const {
  const std::string shown = secret ? std::string(name) + " (a secret, not shown)"
                                   : std::string(name) + "=\"" + value + "\"";
  return shown + ": must be " + allowed;
}

// The visit picks the Reader overload for the type the rule holds. The overloads refuse before
// they call a setter, which is how the config stays unchanged on a refusal.
std::optional<Refusal> Apply(const Setting& setting, std::string_view text, Config& config) {
  return std::visit(Reader(setting, text, config), setting.rule);
}

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string and a string_view need not be one, hence the copy of the
    // name.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // The value is copied at once, because the memory getenv points to belongs to the environment
    // and may change with it.
    return std::string(v);
  };
}

errors::Error Loaded::Error() const {
  // A default-constructed error stands for no error, so callers can test the result directly.
  if (refusals.empty()) return {};
  std::string text;
  for (const Refusal& r : refusals) {
    if (!text.empty()) text += "; ";
    text += r.Text();
  }
  return errors::New(std::move(text));
}

Loaded Load(const Environment& env) {
  Loaded loaded;
  for (const Setting& s : kSettings) {
    // `text` below may be a view of this string, so it has to stay in scope until Apply is done.
    const std::optional<std::string> value = env(s.name);
    // Defaults take the same way through the rules as given values. The table's default therefore
    // replaces whatever the Config's member initialisers had put there: PORT unset or empty
    // becomes "8077".
    const std::string_view text =
        value && !value->empty() ? std::string_view(*value) : s.default_value;
    if (std::optional<Refusal> refused = Apply(s, text, loaded.config)) {
      // The default is always allowed: the setting holds it, as when unset.
      (void)Apply(s, s.default_value, loaded.config);
      loaded.refusals.push_back(std::move(*refused));
    }
  }
  // Has to follow the loop: the TLS port replaces the "9000" stored there, and the password check
  // undoes what two rows have written.
  HoldTogether(env, loaded);
  return loaded;
}

std::string HelpTable() {
  // The longest name sets the width of the first column, so a first pass over the table is needed
  // before anything is printed.
  std::size_t width = 0;
  for (const Setting& s : kSettings) width = std::max(width, s.name.size());
  std::string out;
  for (const Setting& s : kSettings) {
    const std::string_view shown = s.default_value.empty() ? "(empty)" : s.default_value;
    std::string line = "  " + std::string(s.name);
    // Pads the name so that the defaults line up. The longest names have 31 characters, which puts
    // the default at offset 2 + 31 + 2 = 35.
    line.resize(2 + width + 2, ' ');
    line += shown;
    // Reserves nine characters for the default, the length of "localhost", and two blanks: the
    // help starts at 35 + 9 + 2 = 46. A longer default would push only its own help to the right,
    // still two blanks away.
    line.resize(std::max(line.size() + 2, 2 + width + 2 + 9 + 2), ' ');
    out += line + Plain(Effect(s)) + "\n";
  }
  return out;
}

// The effect is printed with its markup, unlike in HelpTable. An empty default becomes the bare
// word, so that it cannot be taken for a literal value in backquotes.
std::string MarkdownTable() {
  std::string out = "| Variable | Default | Effect |\n|---|---|---|\n";
  for (const Setting& s : kSettings) {
    const std::string shown =
        s.default_value.empty() ? "empty" : "`" + std::string(s.default_value) + "`";
    out += "| `" + std::string(s.name) + "` | " + shown + " | " + Effect(s) + " |\n";
  }
  return out;
}

}  // namespace config
