// The buckets of a cost series and the bound on their number.
#include <algorithm>
#include <cstdint>
#include <string>

#include "services/cost/store/store.h"

namespace store {

namespace {

using records::SeriesStep;
using timeutil::Instant;

// Maps a time range to whole buckets counted from the Unix epoch, and refuses a range that needs
// too many. Division in C++ truncates toward zero, so times before 1970 need the correction: -1 /
// 3600 is 0, but FloorDiv gives -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

SeriesBuckets SeriesBucketsOf(const Instant& from, const Instant& to, SeriesStep step) {
  const int64_t seconds = records::StepSeconds(step);
  const int64_t first = FloorDiv(from.UnixSeconds(), seconds);
  const int64_t last = FloorDiv(to.UnixSeconds(), seconds);
  // Both end buckets count, hence the + 1; a range that ends in an earlier bucket than it starts
  // in gives 0, not a negative count.
  return SeriesBuckets{first * seconds, std::max<int64_t>(0, last - first + 1), seconds};
}

errors::Error CheckSeriesRange(const Instant& from, const Instant& to, SeriesStep step) {
  const SeriesBuckets b = SeriesBucketsOf(from, to, step);
  // Exactly the maximum still passes, as does an empty range.
  if (b.count <= kMaxSeriesBuckets) return {};
  return errors::New("range too long: " + std::to_string(b.count) + " buckets of one " +
                     std::string(records::StepName(step)) + ", at most " +
                     std::to_string(kMaxSeriesBuckets) + " a request (choose a shorter range" +
                     (step == SeriesStep::kHour ? " or step=day)" : ")"));
}

}  // namespace store
