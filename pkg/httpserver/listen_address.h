// The address a listener binds: "host:port", or ":port" for every interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace httpserver {

struct Address {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

// Splits `addr` at its last colon; the port is one to five ASCII digits, 0-65535. The error
// says what is wrong ("missing port in address", "invalid port ...").
std::expected<Address, std::string> ParseAddress(std::string_view addr);

}  // namespace httpserver
