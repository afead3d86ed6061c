/*
 * Both functions work on views without copying: the split only finds the last colon and strips
 * brackets, leaving the port text to be checked by a separate ParsePort call.
 */
#include "pkg/text/hostport.h"

#include <charconv>

namespace text {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
    hp.bracketed = true;
  }
  return hp;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // from_chars alone would take a leading "-".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "8a" stops short of the end and "65536" sets ec, so neither passes.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace text
