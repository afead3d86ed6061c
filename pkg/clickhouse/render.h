// Values written into statement text: parameters, string literals, quoted identifiers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/clickhouse/client_types.h"

namespace clickhouse {

// Renders `query` with its "?" placeholders replaced by the literals of `args`, in order.
// Every "?" in the text is a placeholder, inside string literals too (statements carry
// their values as parameters, never as "?" literals).
//   text      between single quotes, a backslash before each backslash and single quote
//   integer   decimal, with a leading minus sign when negative
//   instant   the same instant at whole seconds (fraction dropped), clamped to the DateTime
//             range 1970-01-01 00:00:00 .. 2106-02-07 06:28:15 UTC:
//             - local and fixed-offset zones: toDateTime('<unix seconds>'); below 10000
//               seconds (which the server cannot parse from quoted digits) unquoted,
//               toDateTime(<unix seconds>), so the epoch is exactly toDateTime(0);
//             - a named zone equal to `server_timezone`: toDateTime('YYYY-MM-DD hh:mm:ss');
//             - any other named zone: toDateTime('YYYY-MM-DD hh:mm:ss', '<zone>').
//             A wall-clock text that would not read back as the same instant (it falls in
//             a repeated hour of a daylight-saving change, or its year lies outside
//             1970..2105, the calendar the server parses texts with) is written as
//             toDateTime(<unix seconds>) or toDateTime(<unix seconds>, '<zone>') instead.
// A placeholder count that does not match the arguments is an error.
[[nodiscard]] Result<std::string> RenderQuery(std::string_view query, std::span<const Param> args,
                                              std::string_view server_timezone);

// `s` as the server reads it back between two `quote` characters: a backslash before each
// backslash and each `quote` in it, every other byte as it is. Between single quotes it is a
// string literal, between back quotes a quoted identifier.
void AppendQuoted(std::string& out, std::string_view s, char quote);
// 'text' and `name`, by AppendQuoted.
std::string QuoteLiteral(std::string_view s);
std::string QuoteIdentifier(std::string_view s);

}  // namespace clickhouse
