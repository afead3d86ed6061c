#include "pkg/text/integer.h"

#include <charconv>

namespace text {

std::optional<int64_t> ParseInt(std::string_view text) {
  const char* first = text.data();
  const char* const last = text.data() + text.size();
  const char* digits = first;
  if (digits != last && (*digits == '+' || *digits == '-')) ++digits;
  // A digit must follow the sign: from_chars would read "+-5" as -5 once the "+" is gone.
  if (digits == last || *digits < '0' || *digits > '9') return std::nullopt;
  if (*first == '+') first = digits;  // from_chars takes a "-" but not a "+"
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace text
