/*
 * Pairs an absolute time with the zone it is expressed in, and keeps each zone looked up by name
 * in one mutex-guarded map for the whole process.
 */
#include "pkg/testutil/instant.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace testutil {

timeutil::Instant At(int64_t unix_seconds, const timeutil::Zone& zone, int64_t nanos) {
  return timeutil::Instant{absl::FromUnixSeconds(unix_seconds) + absl::Nanoseconds(nanos), zone};
}

timeutil::Instant At(absl::CivilSecond civil, const timeutil::Zone& zone, int64_t nanos) {
  return timeutil::Instant{absl::FromCivil(civil, zone.tz) + absl::Nanoseconds(nanos), zone};
}

const timeutil::Zone& Zone(std::string_view name) {
  static std::mutex mu;
  // Map nodes never move, so a returned reference stays valid after the lock is released and other
  // zones are added.
  static std::map<std::string, timeutil::Zone, std::less<>> zones;
  std::lock_guard lock(mu);
  auto it = zones.find(name);
  if (it == zones.end()) {
    std::optional<timeutil::Zone> zone = timeutil::NamedZone(name);
    if (!zone) {
      ADD_FAILURE() << "no time zone " << name;
      return timeutil::UTCZone();
    }
    it = zones.emplace(std::string(name), std::move(*zone)).first;
  }
  return it->second;
}

}  // namespace testutil
