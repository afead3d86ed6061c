// The environment lookup rule every setting of the service follows.
#pragma once

#include <cstdint>
#include <string>

namespace envtool {

// The value of `name` when it is set and not empty, unchanged; otherwise `defaultValue`.
std::string GetEnv(const std::string& name, const std::string& defaultValue);

// GetEnv's lookup, read as text::ParseInt reads integers (an optional sign and ASCII digits,
// nothing else, within the signed 64-bit range); `defaultValue` when unset, empty or not
// such a number.
int64_t GetEnvInt(const std::string& name, int64_t defaultValue);

}  // namespace envtool
