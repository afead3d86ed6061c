#include "pkg/httpserver/listen_address.h"

#include <absl/strings/str_cat.h>

#include <optional>

#include "pkg/text/hostport.h"

namespace httpserver {

std::expected<Address, std::string> ParseAddress(std::string_view addr) {
  const std::optional<text::HostPort> split = text::SplitHostPort(addr);
  if (!split) return std::unexpected("missing port in address");
  // At most five characters: "000080" is refused like any other six-digit port.
  const std::optional<uint16_t> port =
      split->port.size() <= 5 ? text::ParsePort(split->port) : std::nullopt;
  if (!port) {
    return std::unexpected(
        absl::StrCat("invalid port \"", std::string(split->port), "\" (want a number 0-65535)"));
  }
  return Address{std::string(split->host), *port};
}

}  // namespace httpserver
