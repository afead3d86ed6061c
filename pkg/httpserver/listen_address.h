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

// `addr` by the system's host:port rule (pkg/text/hostport.h); an empty host is every
// interface, port 0 a free one. The error says what is wrong: "missing port in address",
// "invalid port \"<port>\" (want a number 0-65535)" or "invalid host \"<host>\"".
std::expected<Address, std::string> ParseAddress(std::string_view addr);

}  // namespace httpserver
