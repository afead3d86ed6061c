/*
 * Answers the cost reports over HTTP. Each handler refuses methods other than GET, reads its
 * parameters, asks the store, and hands the result on to be written as JSON or CSV. Parameters are
 * checked before the store is asked, so a bad one costs no query. Unreadable dates and limits fall
 * back to defaults, while an unknown format or step is a 400. allowGet and requestFormat write
 * their own refusal, so the caller only has to return.
 */
#include "services/cost/handlers/handlers.h"

#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/text/integer.h"
#include "services/cost/handlers/ui/ui.h"

namespace handlers {

namespace {

using httpserver::Request;
using httpserver::Response;
using timeutil::Instant;

constexpr std::string_view kVinPrefix = "/cost/vin/";
constexpr int64_t kDefaultFleetLimit = 10;
constexpr int64_t kSummaryLimit = 5;
constexpr int kDefaultRangeDays = 30;

// The method check every endpoint starts with; answers 405 itself when it fails.
bool allowGet(Response& w, const Request& r) {
  if (r.method == "GET") return true;
  w.SetHeader("Allow", "GET");
  httpserver::Error(w, "Method not allowed", 405);
  return false;
}

// One text for every store failure: the cause goes to the log only, and the request fuzzer accepts
// no other body with a 500.
void storeFailed(Response& w) { httpserver::Error(w, "Failed to get cost data", 500); }

// The result points into v, which has to outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

// An empty value counts as absent, so "?vin=" asks for the same series as no vin at all.
std::optional<std::string> queryValue(const Request& r, std::string_view name) {
  std::optional<std::string> v = r.Query(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The ends are settled separately: one that is absent or does not parse keeps its default without
// an error. The default start is counted back from now, not from a given end. A date stands for
// its midnight in UTC, so to=2024-03-31 stops at the start of that day.
TimeRange timeRangeOf(std::optional<std::string_view> from, std::optional<std::string_view> to,
                      const Instant& now) {
  TimeRange range{timeutil::AddDate(now, 0, 0, -kDefaultRangeDays), now};
  if (from) {
    if (std::optional<Instant> t = timeutil::ParseDate(*from)) range.from = *t;
  }
  if (to) {
    if (std::optional<Instant> t = timeutil::ParseDate(*to)) range.to = *t;
  }
  return range;
}

// The two strings are named so that the views passed on stay valid. Taking now as an argument lets
// a caller fix the clock.
TimeRange parseTimeRange(const Request& r, const Instant& now) {
  const std::optional<std::string> from = queryValue(r, "from");
  const std::optional<std::string> to = queryValue(r, "to");
  return timeRangeOf(view(from), view(to), now);
}

TimeRange parseTimeRange(const Request& r) { return parseTimeRange(r, timeutil::Now()); }

std::optional<store::SeriesStep> seriesStepOf(std::optional<std::string_view> step) {
  if (!step || *step == "day") return store::SeriesStep::kDay;
  if (*step == "hour") return store::SeriesStep::kHour;
  return std::nullopt;
}

// Text that is no 64-bit integer gives 10. A readable number is passed on as it is, so 0 and -3
// reach the store.
int64_t fleetLimitOf(std::optional<std::string_view> limit) {
  if (!limit || limit->empty()) return kDefaultFleetLimit;
  return text::ParseInt(*limit).value_or(kDefaultFleetLimit);
}

// Steps are calendar units in the end's own zone. A month back from March 31, 2024 is February 31,
// which carries over to March 2. A word other than week and month means one day.
Instant periodStart(std::string_view period, const Instant& to) {
  if (period == "week") return timeutil::AddDate(to, 0, 0, -7);
  if (period == "month") return timeutil::AddDate(to, 0, -1, 0);
  return timeutil::AddDate(to, 0, 0, -1);
}

// The body is complete before the first header is set, so a failed encoding can still become a 500
// instead of a cut-off 200.
void respondEncoded(Response& w, std::expected<std::string, errors::Error> body) {
  if (!body) {
    logger::Error().Err(body.error()).Msg("Failed to encode JSON response");
    httpserver::Error(w, "Failed to encode JSON response", 500);
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.Write(*body);
}

std::optional<Format> formatOf(std::optional<std::string_view> format) {
  if (!format || format->empty() || *format == "json") return Format::kJSON;
  if (*format == "csv") return Format::kCSV;
  return std::nullopt;
}

std::optional<Format> requestFormat(Response& w, const Request& r) {
  // The temporary string lives until the end of this statement and the result holds no view into
  // it.
  std::optional<Format> format = formatOf(view(queryValue(r, "format")));
  if (!format) httpserver::Error(w, "invalid format: must be json or csv", 400);
  return format;
}

// Failure is settled before the CSV headers are set; otherwise the error text would be offered as
// a file download.
void respondCSV(Response& w, std::expected<std::string, errors::Error> table,
                std::string_view fileName) {
  if (!table) {
    logger::Error().Err(table.error()).Msg("Failed to encode CSV response");
    httpserver::Error(w, "Failed to encode CSV response", 500);
    return;
  }
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", CSVDisposition(fileName));
  w.Write(*table);
}

coro::Task<void> CostHandlers::GetVinCost(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  std::string_view path = r.path;
  // The prefix goes first. For /cost/vin/ alone that leaves nothing and the request gets a 400;
  // dropping the slash first would leave /cost/vin, which no longer matches the prefix and would
  // pass as a VIN. /cost/vin/ABC/ gives ABC.
  if (path.starts_with(kVinPrefix)) path.remove_prefix(kVinPrefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string vin(path);
  if (vin.empty()) {
    httpserver::Error(w, "VIN required", 400);
    co_return;
  }
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  const TimeRange range = parseTimeRange(r);
  auto summary = co_await store_.GetVinCostSummary(vin, range.from, range.to);
  if (!summary) {
    logger::Error().Err(summary.error()).Str("vin", vin).Msg("Failed to get VIN cost");
    storeFailed(w);
    co_return;
  }
  respond(w, *format, *summary, "vin-" + vin, range);
}

coro::Task<void> CostHandlers::GetFleetCost(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  const TimeRange range = parseTimeRange(r);
  const int64_t limit = fleetLimitOf(view(queryValue(r, "limit")));
  auto summary = co_await store_.GetFleetCostSummary(range.from, range.to, limit);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get fleet cost");
    storeFailed(w);
    co_return;
  }
  respond(w, *format, *summary, "fleet", range);
}

coro::Task<void> CostHandlers::GetCostSummary(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  // Kept as the client wrote it, since the JSON echoes it: an unknown word is echoed while the
  // range is one day.
  std::string period = queryValue(r, "period").value_or("day");
  const Instant to = timeutil::Now();
  const Instant from = periodStart(period, to);
  auto summary = co_await store_.GetFleetCostSummary(from, to, kSummaryLimit);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get cost summary");
    storeFailed(w);
    co_return;
  }
  // The file says which period the range is: any name but week and month means a day.
  const std::string what =
      std::string("summary-") + (period == "week" || period == "month" ? period : "day");
  // Has to follow the choice of the file's name, which still reads period; here period is moved
  // away.
  respond(w, *format,
          CostSummaryDocument{std::move(period), std::move(*summary), prices_.cloud,
                              prices_.onprem},
          what, TimeRange{from, to});
}

coro::Task<void> CostHandlers::GetCostComparison(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  const TimeRange range = parseTimeRange(r);
  // The comparison uses the totals and not the list of top vehicles, so it asks for a limit of 0.
  auto summary = co_await store_.GetFleetCostSummary(range.from, range.to, 0);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get cost comparison");
    storeFailed(w);
    co_return;
  }
  respond(w, *format, MakeComparison(*summary, range.from, range.to, prices_), "comparison",
          range);
}

coro::Task<void> CostHandlers::GetFleetSeries(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  // Checked before the format, so a request with both wrong hears about the step.
  const std::optional<std::string> stepValue = queryValue(r, "step");
  const std::optional<store::SeriesStep> step = seriesStepOf(view(stepValue));
  if (!step) {
    httpserver::Error(w, "invalid step: must be hour or day", 400);
    co_return;
  }
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  const TimeRange range = parseTimeRange(r);
  // This error's text is the client's answer, unlike a store failure, whose cause stays in the
  // log.
  if (errors::Error err = store::CheckSeriesRange(range.from, range.to, *step)) {
    httpserver::Error(w, err.Text(), 400);
    co_return;
  }
  std::optional<std::string> vin = queryValue(r, "vin");
  auto series = co_await store_.GetCostSeries(range.from, range.to, *step, vin);
  if (!series) {
    if (vin) {
      logger::Error().Err(series.error()).Str("vin", *vin).Msg("Failed to get cost series");
    } else {
      logger::Error().Err(series.error()).Msg("Failed to get cost series");
    }
    storeFailed(w);
    co_return;
  }
  std::string what = "series-" + std::string(store::StepName(*step));
  if (vin) what += "-" + *vin;
  respond(w, *format, *series, what, range);
}

coro::Task<void> CostHandlers::GetFleetBands(Response& w, Request& r) const {
  if (!allowGet(w, r)) co_return;
  const std::optional<Format> format = requestFormat(w, r);
  if (!format) co_return;
  const TimeRange range = parseTimeRange(r);
  // The store returns footprints only; the bands are worked out from them afterwards, for the same
  // range.
  auto footprints = co_await store_.GetLatestFootprints(range.from, range.to);
  if (!footprints) {
    logger::Error().Err(footprints.error()).Msg("Failed to get fleet bands");
    storeFailed(w);
    co_return;
  }
  respond(w, *format, MakeFleetBands(*footprints, range.from, range.to), "bands", range);
}

// The routes hold api by reference, so it has to outlive the router. The lambdas only return the
// member's task and are no coroutines themselves, so a suspended request depends on api and not on
// the closure. The first failing route ends the registration, and nothing here takes back those
// before it.
errors::Error RegisterRoutes(httpserver::Router& router, const CostHandlers& api) {
  const struct {
    const char* pattern;
    httpserver::Handler handler;
  } routes[] = {
      {"/cost/vin/", [&api](auto& w, auto& r) { return api.GetVinCost(w, r); }},
      {"/cost/fleet", [&api](auto& w, auto& r) { return api.GetFleetCost(w, r); }},
      {"/cost/summary", [&api](auto& w, auto& r) { return api.GetCostSummary(w, r); }},
      {"/cost/comparison", [&api](auto& w, auto& r) { return api.GetCostComparison(w, r); }},
      {"/cost/fleet/series", [&api](auto& w, auto& r) { return api.GetFleetSeries(w, r); }},
      {"/cost/fleet/bands", [&api](auto& w, auto& r) { return api.GetFleetBands(w, r); }},
      {ui::kPattern, ui::ServeDashboard},
  };
  for (const auto& route : routes) {
    if (errors::Error err = router.Handle(route.pattern, route.handler)) return err;
  }
  return {};
}

}  // namespace handlers
