// Instants for tests, written the way a test states them: as Unix seconds or as a wall-clock
// time, in a zone.
//
//   testutil::At(1709251200)                                 // 2024-03-01T00:00:00Z
//   testutil::At(1709251200, timeutil::LocalZone())          // the same instant, local
//   testutil::At(absl::CivilSecond(2024, 3, 1))                // the same instant
//   testutil::At(absl::CivilSecond(2024, 3, 1, 9, 0, 0), testutil::Zone("Asia/Tokyo"))
#pragma once

#include <absl/time/civil_time.h>

#include <cstdint>
#include <string_view>

#include "pkg/timeutil/instant.h"

namespace testutil {

// `unix_seconds` seconds and `nanos` nanoseconds after the epoch, expressed in `zone`.
timeutil::Instant At(int64_t unix_seconds, const timeutil::Zone& zone = timeutil::UTCZone(),
                     int64_t nanos = 0);

// The wall-clock time `civil` in `zone`, `nanos` nanoseconds later, expressed in `zone`.
timeutil::Instant At(absl::CivilSecond civil, const timeutil::Zone& zone = timeutil::UTCZone(),
                     int64_t nanos = 0);

// The tz database's zone `name`, loaded once for the process; a test failure, and UTC, when
// the database has no such zone.
const timeutil::Zone& Zone(std::string_view name);

}  // namespace testutil
