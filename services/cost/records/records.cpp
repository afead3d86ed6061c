#include "services/cost/records/records.h"

namespace records {

int64_t StepSeconds(SeriesStep step) { return step == SeriesStep::kHour ? 3600 : 86400; }

std::string_view StepName(SeriesStep step) { return step == SeriesStep::kHour ? "hour" : "day"; }

}  // namespace records
