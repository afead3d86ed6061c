// Network addresses written as host:port, by one rule for every part of the system:
//
//   - The port is the text after the last colon: one to five ASCII digits (leading zeros
//     count toward the five), a number from 0 to 65535. No sign, no blanks.
//   - The host is the text before it. A host that holds a colon (an IPv6 literal) is written
//     in square brackets, which are not part of it: "[::1]:9000". Otherwise a host is
//     visible ASCII other than "/", "@", "[" and "]".
//   - The host may be empty (":8077", "[]:8077"), and the port may be 0: a caller that needs
//     a host, or a port to dial, refuses those itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace text {

struct HostPort {
  std::string_view host;  // without the square brackets around it
  uint16_t port = 0;
  bool bracketed = false;  // the host came in square brackets
};

// Why an address breaks the rule, with the parts as they were split.
struct HostPortError {
  enum class Kind {
    kMissingPort,  // no colon
    kInvalidPort,  // the text after the last colon is no port
    kInvalidHost,  // the text before it is no host
  };
  Kind kind = Kind::kMissingPort;
  std::string_view host;  // the text before the last colon, brackets removed
  std::string_view port;  // the text after it
};

// Splits and checks `addr` by the rule above; a bad port is reported before a bad host.
[[nodiscard]] std::expected<HostPort, HostPortError> ParseHostPort(std::string_view addr);

// The port part of the rule: one to five ASCII digits for a number up to 65535. Absent
// otherwise.
[[nodiscard]] std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace text
