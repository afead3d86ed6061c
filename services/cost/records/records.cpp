/*
 * Checks VINs and maps their faults and the series steps to fixed words or seconds, without state.
 */
#include "services/cost/records/records.h"

#include "pkg/text/utf8.h"

namespace records {

VinFault CheckVin(std::string_view vin) {
  if (vin.empty()) return VinFault::kEmpty;
  if (vin.size() > kMaxVinBytes) return VinFault::kTooLong;
  // Runs after the size check, so it scans at most 64 bytes; 65 malformed bytes give kTooLong.
  if (!text::ValidUTF8(vin)) return VinFault::kInvalidUTF8;
  return VinFault::kNone;
}

std::string_view VinFaultName(VinFault fault) {
  switch (fault) {
    case VinFault::kNone:
      return "";
    case VinFault::kEmpty:
      return "empty";
    case VinFault::kTooLong:
      return "too_long";
    case VinFault::kInvalidUTF8:
      return "invalid_utf8";
  }
  return "";
}

// A step added to SeriesStep would count as a day here and in StepName.
int64_t StepSeconds(SeriesStep step) { return step == SeriesStep::kHour ? 3600 : 86400; }

std::string_view StepName(SeriesStep step) { return step == SeriesStep::kHour ? "hour" : "day"; }

}  // namespace records
