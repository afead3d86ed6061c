#include "pkg/text/utf8.h"

namespace text {

UTF8Char DecodeUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = UTF8SequenceLength(p, p + s.size());
  if (n <= 1) return {static_cast<char32_t>(n == 1 ? p[0] : 0), n};
  // The lead byte keeps 5, 4 or 3 bits; each continuation byte adds 6.
  char32_t cp = p[0] & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, n};
}

}  // namespace text
