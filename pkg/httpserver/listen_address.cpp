/*
 * Splits a listen address with the shared host:port parser and turns each kind of parse failure
 * into the message that Server::Listen puts after its "listen tcp" prefix.
 */
#include "pkg/httpserver/listen_address.h"

#include <absl/strings/str_cat.h>

#include "pkg/text/hostport.h"

namespace httpserver {

std::expected<Address, std::string> ParseAddress(std::string_view addr) {
  const auto parsed = text::ParseHostPort(addr);
  // The host is copied, so the result does not depend on the caller's buffer.
  if (parsed) return Address{std::string(parsed->host), parsed->port};
  switch (parsed.error().kind) {
    case text::HostPortError::Kind::kMissingPort:
      return std::unexpected("missing port in address");
    case text::HostPortError::Kind::kInvalidPort:
      return std::unexpected(absl::StrCat("invalid port \"", std::string(parsed.error().port),
                                          "\" (want a number 0-65535)"));
    case text::HostPortError::Kind::kInvalidHost:
      break;
  }
  return std::unexpected(absl::StrCat("invalid host \"", std::string(parsed.error().host), "\""));
}

}  // namespace httpserver
