#include "pkg/utils/envtool/env.h"

#include <cstdlib>

namespace envtool {

std::string GetEnv(const std::string& name, const std::string& defaultValue) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return defaultValue;
  return v;
}

int64_t GetEnvInt(const std::string& name, int64_t defaultValue) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return defaultValue;
  return ParseInt(v).value_or(defaultValue);
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, digit, &acc)) {
      return std::nullopt;
    }
  }
  if (!negative) {
    if (acc == INT64_MIN) return std::nullopt;
    return -acc;
  }
  return acc;
}

}  // namespace envtool
