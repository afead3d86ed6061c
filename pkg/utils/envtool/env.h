// The environment lookup rule every setting of the service follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace envtool {

// The value of `name` when it is set and not empty, unchanged; otherwise `defaultValue`.
std::string GetEnv(const std::string& name, const std::string& defaultValue);

// GetEnv's lookup, parsed by ParseInt; `defaultValue` when unset, empty or not a number.
int64_t GetEnvInt(const std::string& name, int64_t defaultValue);

// The integer rule shared with query values: one optional "+" or "-", then one or more
// ASCII digits and nothing else, within the signed 64-bit range. Absent otherwise.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace envtool
