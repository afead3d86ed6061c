/*
 * Splits an address at its last colon into views of the caller's text, which must outlive the
 * result and the error alike, and has the port checked before the host.
 */
#include "pkg/text/hostport.h"

namespace text {

namespace {

// Visible ASCII other than the characters that end or delimit a host in an address. A colon
// is taken only between brackets.
bool ValidHostChar(char c) {
  // A byte from 0x80 up fails whether char is signed (it is negative) or not (it is above 0x7f).
  return c > ' ' && c < 0x7f && c != ':' && c != '/' && c != '@' && c != '[' && c != ']';
}

}  // namespace

std::expected<HostPort, HostPortError> ParseHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(HostPortError{});
  HostPort hp;
  hp.host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  // The size check keeps front() off an empty host; "[]" passes and leaves an empty one.
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
    hp.bracketed = true;
  }
  const std::optional<uint16_t> number = ParsePort(port);
  if (!number) {
    return std::unexpected(HostPortError{HostPortError::Kind::kInvalidPort, hp.host, port});
  }
  hp.port = *number;
  for (char c : hp.host) {
    if (ValidHostChar(c) || (c == ':' && hp.bracketed)) continue;
    return std::unexpected(HostPortError{HostPortError::Kind::kInvalidHost, hp.host, port});
  }
  return hp;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most five digits get here, so the value stays within 99999 and cannot wrap.
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace text
