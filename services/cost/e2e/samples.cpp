/*
 * Builds the text of one INSERT from a list of samples, with InsertStatement quoting each VIN
 * through Literal and spelling each double through Number.
 */
#include "services/cost/e2e/samples.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>

#include <cmath>

namespace e2e {

std::string Literal(std::string_view s) {
  std::string out = "'";
  // Unsigned, so that bytes from 0x80 up compare as large values; UTF-8 is escaped byte by byte,
  // 0xD9 0xA3 giving \xD9\xA3.
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += absl::StrFormat("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string Number(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Seventeen significant digits read back as the same double: 0.1 becomes 0.10000000000000001.
  return absl::StrFormat("%.17g", v);
}

std::string InsertStatement(const std::vector<Sample>& samples) {
  std::string sql = "INSERT INTO vin_cost_metrics VALUES ";
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    // No column list is given, so the values must stay in the table's column order.
    absl::StrAppend(&sql, i ? ", " : "", "(", Literal(s.vin), ", ", s.unix, ", ", Number(s.cpu),
                    ", ", Number(s.mem), ", ", Number(s.cloud), ", ", Number(s.onprem), ", 1)");
  }
  return sql + "\n";
}

}  // namespace e2e
