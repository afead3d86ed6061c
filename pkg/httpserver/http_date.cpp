/*
 * Formats the current second in GMT into a per-thread buffer, reusing the text while the second is
 * unchanged.
 */
#include "pkg/httpserver/http_date.h"

#include <cstdio>
#include <ctime>

namespace httpserver {

std::string_view HttpDate() {
  // Indexed from 0 by tm_wday and tm_mon; unlike strftime's names, these ignore the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_year counts from 1900: 94 prints 1994.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return text;
}

}  // namespace httpserver
