// The rules for the cost API's query values as tables of cases, checked at two levels: the
// handlers' unit tests hold them against the parsing functions, and the end-to-end tests
// against the running binary (each value percent-encoded into a query string). A value of
// nullptr means the parameter is absent.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace e2e {

// "from" and "to": a date in the layout 2024-03-01 is midnight UTC of that day; anything
// else keeps the default. `want_from`/`want_to`: the RFC 3339 form of the date given, or
// nullptr for the default (30 days before now, and now).
struct DateCase {
  const char* from;
  const char* to;
  const char* want_from;
  const char* want_to;
  // Whether the end-to-end tests can ask for it: their store holds samples (after 2099)
  // whose values JSON cannot write, so a range that takes them in has no JSON answer.
  bool over_wire = true;
};

inline constexpr DateCase kDateCases[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {"2024-03-01", nullptr, "2024-03-01T00:00:00Z", nullptr},
    {nullptr, "2024-03-01", nullptr, "2024-03-01T00:00:00Z"},
    {"2024-02-29", "2024-12-31", "2024-02-29T00:00:00Z", "2024-12-31T00:00:00Z"},
    // Nothing checks the order of the two ends.
    {"2025-01-01", "2024-01-01", "2025-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
    {"0000-01-01", "9999-12-31", "0000-01-01T00:00:00Z", "9999-12-31T00:00:00Z", false},
    // Days that do not exist, and every other layout, are ignored.
    {"2024-02-30", "2023-02-29", nullptr, nullptr},
    {"2024-04-31", "2024-13-01", nullptr, nullptr},
    {"2024-00-10", "2024-01-00", nullptr, nullptr},
    {"2024-2-01", "2024-02-1", nullptr, nullptr},
    {"2024-02-01T00:00:00Z", "2024-02-01 ", nullptr, nullptr},
    {"2024-02-01T00:00:00Z", "2024-02-01 00:00:00", nullptr, nullptr},
    {" 2024-02-01", "+2024-02-01", nullptr, nullptr},
    {" 2024-02-01", "2024-02-01 ", nullptr, nullptr},
    {"2024/02/01", "20240201", nullptr, nullptr},
    {"2024/03/01", "20240302", nullptr, nullptr},
    {"24-02-01", "02024-02-01", nullptr, nullptr},
    {"2024-02-0a", "yesterday", nullptr, nullptr},
    {"\xef\xbc\x92"
     "024-02-01",
     "2024\xe2\x80\x90"
     "02-01",
     nullptr, nullptr},
    {"", "", nullptr, nullptr},
};

// "limit" of /cost/fleet: an optional sign and ASCII digits within 64 bits, else 10. Zero
// and negative numbers pass unchanged.
struct LimitCase {
  const char* value;
  int64_t want;
};

inline constexpr LimitCase kLimitCases[] = {
    {nullptr, 10},
    {"", 10},
    {"3", 3},
    {"0", 0},
    {"-1", -1},
    {"+5", 5},
    {"+2", 2},
    {"007", 7},
    {"9223372036854775807", std::numeric_limits<int64_t>::max()},
    {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    {"9223372036854775808", 10},
    {"-9223372036854775809", 10},
    {"abc", 10},
    {" 3", 10},
    {"3 ", 10},
    {"1.5", 10},
    {"1e3", 10},
    {"0x10", 10},
    {"0x3", 10},
    {"1_0", 10},
    {"+", 10},
    {"-", 10},
    {"+-1", 10},
    {"\xd9\xa3", 10},  // an Arabic-Indic digit three
};

// "offset" of /cost/fleet: absent or empty is 0; an integer by the limit's rule that is at
// least 0 is the offset; anything else is refused (want -1).
struct OffsetCase {
  const char* value;
  int64_t want;
};

inline constexpr OffsetCase kOffsetCases[] = {
    {nullptr, 0}, {"", 0},
    {"0", 0},     {"7", 7},
    {"+7", 7},    {"007", 7},
    {"-0", 0},    {"9223372036854775807", std::numeric_limits<int64_t>::max()},
    {"-1", -1},   {"9223372036854775808", -1},
    {"abc", -1},  {" 1", -1},
    {"1.0", -1},  {"1e3", -1},
    {"0x10", -1},
};

// "period" of /cost/summary: "week" and "month" by their exact names, anything else one day.
enum class Span { kDay, kWeek, kMonth };

struct PeriodCase {
  const char* value;
  Span span;
  const char* json;  // the period as the summary echoes it, JSON-escaped
};

inline constexpr PeriodCase kPeriodCases[] = {
    {nullptr, Span::kDay, "day"},     {"day", Span::kDay, "day"},
    {"", Span::kDay, "day"},          {"week", Span::kWeek, "week"},
    {"month", Span::kMonth, "month"}, {"year", Span::kDay, "year"},
    {"WEEK", Span::kDay, "WEEK"},     {"Month", Span::kDay, "Month"},
    {"week ", Span::kDay, "week "},   {"<b>\"", Span::kDay, R"(\u003cb\u003e\")"},
};

// `value` percent-encoded for a query string: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as %XX.
inline std::string QueryEscape(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// "name=value" for a present value, "" for an absent one.
inline std::string QueryPair(std::string_view name, const char* value) {
  if (value == nullptr) return "";
  return std::string(name) + "=" + QueryEscape(value);
}

}  // namespace e2e
