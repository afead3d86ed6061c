#include "pkg/clickhouse/render.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <absl/time/civil_time.h>

#include <algorithm>

namespace clickhouse {

namespace {

constexpr int64_t kMaxDateTime = 4294967295;  // 2106-02-07 06:28:15 UTC
// Quoted digits of fewer than five characters do not parse as Unix time on the server.
constexpr int64_t kShortestQuotedSeconds = 10000;

// Whether the server reads the wall-clock text of `t` in `zone` back as `t`: the text must
// be unambiguous in the zone and its date inside the range the server parses correctly.
bool WallClockReadsBack(absl::Time t, const absl::TimeZone& zone, absl::CivilSecond* cs) {
  *cs = zone.At(t).cs;
  const absl::CivilDay day(*cs);
  // The server's calendar covers the years 1970 to 2105; a text dated 2106 reads as 0.
  if (day < absl::CivilDay(1970, 1, 1) || day > absl::CivilDay(2105, 12, 31)) return false;
  const absl::TimeZone::TimeInfo info = zone.At(*cs);
  return info.kind == absl::TimeZone::TimeInfo::UNIQUE && info.pre == t;
}

void AppendInstant(std::string& out, const timeutil::Instant& in, std::string_view server_tz) {
  const int64_t secs = std::clamp<int64_t>(in.UnixSeconds(), 0, kMaxDateTime);
  const timeutil::Zone& zone = in.zone;
  if (zone.kind != timeutil::ZoneKind::kNamed) {
    if (secs < kShortestQuotedSeconds) {
      absl::StrAppend(&out, "toDateTime(", secs, ")");
    } else {
      absl::StrAppend(&out, "toDateTime('", secs, "')");
    }
    return;
  }
  const bool server_zone = zone.name == server_tz;
  absl::CivilSecond cs;
  if (WallClockReadsBack(absl::FromUnixSeconds(secs), zone.tz, &cs)) {
    absl::StrAppend(&out, "toDateTime('",
                    absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", cs.year(), cs.month(),
                                    cs.day(), cs.hour(), cs.minute(), cs.second()),
                    "'");
  } else {
    absl::StrAppend(&out, "toDateTime(", secs);
  }
  if (!server_zone) {
    out += ", ";
    AppendQuoted(out, zone.name, '\'');
  }
  out += ")";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  out.push_back(quote);
  for (char c : s) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
}

std::string QuoteLiteral(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '\'');
  return out;
}

std::string QuoteIdentifier(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '`');
  return out;
}

Result<std::string> RenderQuery(std::string_view query, std::span<const Param> args,
                                std::string_view server_timezone) {
  const std::size_t placeholders =
      static_cast<std::size_t>(std::count(query.begin(), query.end(), '?'));
  if (placeholders != args.size()) {
    return std::unexpected(
        ClientError(absl::StrCat("statement has ", placeholders, " placeholders but ", args.size(),
                                 " arguments were given")));
  }
  std::string out;
  out.reserve(query.size() + args.size() * 24);
  std::size_t next = 0;
  for (char c : query) {
    if (c != '?') {
      out.push_back(c);
      continue;
    }
    const Param& p = args[next++];
    if (auto* s = std::get_if<std::string>(&p)) {
      AppendQuoted(out, *s, '\'');
    } else if (auto* i = std::get_if<int64_t>(&p)) {
      absl::StrAppend(&out, *i);
    } else {
      AppendInstant(out, std::get<timeutil::Instant>(p), server_timezone);
    }
  }
  return out;
}

}  // namespace clickhouse
