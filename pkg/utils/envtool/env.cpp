/*
 * Reads settings from the process environment afresh on each call, caching nothing and treating an
 * empty variable as unset.
 */
#include "pkg/utils/envtool/env.h"

#include <cstdlib>

#include "pkg/text/integer.h"

namespace envtool {

std::string GetEnv(const std::string& name, const std::string& default_value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return default_value;
  return v;
}

int64_t GetEnvInt(const std::string& name, int64_t default_value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return default_value;
  // Text such as "12x" yields the default with no error reported, while "0" parses and is returned
  // as 0.
  return text::ParseInt(v).value_or(default_value);
}

}  // namespace envtool
