// Decimal integers written by people: settings, query values, flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// One optional "+" or "-", then one or more ASCII digits and nothing else (no blanks, no
// digit-group separators, no base prefix, no decimal point or exponent; leading zeros are
// fine), within the signed 64-bit range. Absent otherwise.
[[nodiscard]] std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace text
