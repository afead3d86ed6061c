// Network addresses written as host:port, with an IPv6 literal in square brackets
// ("[::1]:9000").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

struct HostPort {
  // The text before the last colon, without the square brackets around an IPv6 literal;
  // may be empty.
  std::string_view host;
  // The text after the last colon, unchecked (see ParsePort).
  std::string_view port;
  // Whether the host came in square brackets.
  bool bracketed = false;
};

// Splits `addr` at its last colon. A host that begins with "[" and ends with "]" loses both.
// Absent when there is no colon.
[[nodiscard]] std::optional<HostPort> SplitHostPort(std::string_view addr);

// A port number: one or more ASCII digits (leading zeros are fine) up to 65535, nothing
// else (no sign, no blanks). Absent otherwise.
[[nodiscard]] std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace text
