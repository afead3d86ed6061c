// The environment lookup rule every setting of the service follows.
#pragma once

#include <cstdint>
#include <string>

namespace envtool {

// The value of `name` when it is set and not empty, unchanged; otherwise `default_value`.
std::string GetEnv(const std::string& name, const std::string& default_value);

// GetEnv's lookup, read as text::ParseInt reads integers (an optional sign and ASCII digits,
// nothing else, within the signed 64-bit range); `default_value` when unset, empty or not
// such a number.
int64_t GetEnvInt(const std::string& name, int64_t default_value);

}  // namespace envtool
