/*
 * Serves the cost reports over HTTP: each handler checks the method, reads its query parameters,
 * asks the store under a timeout and answers in JSON or CSV. The parameter readers keep no state
 * and come in two kinds: lenient ones fall back to a default, strict ones return nullopt, which
 * the handler turns into a 400. A helper that takes the Response and returns false or nullopt has
 * already written the answer, so its caller must return at once. RegisterRoutes ties the handlers
 * to URL patterns by reference to one CostHandlers, which must therefore outlive the router.
 */
#include "services/cost/handlers/handlers.h"

#include <chrono>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/text/integer.h"
#include "services/cost/handlers/ui/ui.h"

namespace handlers {

namespace {

using httpserver::Request;
using httpserver::Response;
using timeutil::Instant;

// Must stay equal to the VIN pattern in RegisterRoutes, since GetVinCost strips this prefix to
// find the VIN.
constexpr std::string_view kVinPrefix = "/cost/vin/";
constexpr int64_t kDefaultFleetLimit = 10;
constexpr int64_t kSummaryLimit = 5;
constexpr int kDefaultRangeDays = 30;

// The method check every endpoint starts with; answers 405 itself when it fails.
bool AllowGet(Response& res, const Request& req) {
  // HEAD is refused along with the rest, and the Allow header tells the client what would work.
  if (req.method == "GET") return true;
  res.SetHeader("Allow", "GET");
  httpserver::Error(res, "Method not allowed", 405);
  return false;
}

// The answer to a failed store call: the request ran out of time, or the store failed.
void StoreFailed(Response& res, const coro::Context& ctx) {
  // `ctx` must be the very context the store call was given: its deadline is what separates a 503
  // from a 500.
  if (ctx.Expired()) {
    httpserver::Error(res, "Request timed out", 503);
  } else {
    httpserver::Error(res, "Failed to get cost data", 500);
  }
}

// The result points into `v` and owns nothing. Passing a temporary works only while the view is
// used up within the same full expression, as in FleetLimitOf(View(QueryValue(...))); to keep the
// view longer, keep the string in a local first.
std::optional<std::string_view> View(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

// Treats "name=" like a missing parameter, so handlers see one kind of absence and their defaults
// cover both.
std::optional<std::string> QueryValue(const Request& req, std::string_view name) {
  std::optional<std::string> v = req.Query(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

TimeRange TimeRangeOf(std::optional<std::string_view> from, std::optional<std::string_view> to,
                      const Instant& now) {
  // Both defaults hang on `now`, not on each other. With now on 15 June and only to=2024-01-01
  // given, `from` is still 16 May, later than `to`; GetFleetSeries refuses such a range, the other
  // reports pass it to the store.
  TimeRange range{timeutil::AddDate(now, 0, 0, -kDefaultRangeDays), now};
  if (from) {
    // An unreadable date is ignored and the default stays, so a typo gives the default range
    // rather than a 400.
    if (std::optional<Instant> t = timeutil::ParseDate(*from)) range.from = *t;
  }
  if (to) {
    // A date stands for its midnight in UTC, so to=2024-03-31 ends the range as that day begins.
    if (std::optional<Instant> t = timeutil::ParseDate(*to)) range.to = *t;
  }
  return range;
}

TimeRange ParseTimeRange(const Request& req, const Instant& now) {
  // These locals own the text that the two views below point into.
  const std::optional<std::string> from = QueryValue(req, "from");
  const std::optional<std::string> to = QueryValue(req, "to");
  return TimeRangeOf(View(from), View(to), now);
}

TimeRange ParseTimeRange(const Request& req) { return ParseTimeRange(req, timeutil::Now()); }

std::optional<records::SeriesStep> SeriesStepOf(std::optional<std::string_view> step) {
  // An empty view is refused here, unlike in the limit, offset and breakdown readers; "step=" in a
  // query still means day because QueryValue has already made it absent.
  if (!step || *step == "day") return records::SeriesStep::kDay;
  if (*step == "hour") return records::SeriesStep::kHour;
  return std::nullopt;
}

int64_t FleetLimitOf(std::optional<std::string_view> limit) {
  if (!limit || limit->empty()) return kDefaultFleetLimit;
  // Lenient on text but not on range: "abc" gives 10, while "0" and "-5" are whole numbers and go
  // through unchanged.
  return text::ParseInt(*limit).value_or(kDefaultFleetLimit);
}

std::optional<int64_t> FleetOffsetOf(std::optional<std::string_view> offset) {
  if (!offset || offset->empty()) return 0;
  const std::optional<int64_t> n = text::ParseInt(*offset);
  // Strict where the limit is lenient: "abc" and "-1" both give nullopt, and GetFleetCost answers
  // 400 instead of quietly showing the first page.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<records::SeriesBreakdown> SeriesBreakdownOf(
    std::optional<std::string_view> breakdown) {
  if (!breakdown || breakdown->empty()) return records::SeriesBreakdown::kNone;
  if (*breakdown == "band") return records::SeriesBreakdown::kBand;
  return std::nullopt;
}

Instant PeriodStart(std::string_view period, const Instant& to) {
  if (period == "week") return timeutil::AddDate(to, 0, 0, -7);
  // Calendar arithmetic, not a fixed number of days: a month before 31 May is 31 April, which
  // normalises to 1 May, so the range is then 30 days long.
  if (period == "month") return timeutil::AddDate(to, 0, -1, 0);
  return timeutil::AddDate(to, 0, 0, -1);
}

void RespondEncoded(Response& res, std::expected<std::string, errors::Error> body) {
  // Encoding is finished before anything is written, so a failure can still become a clean 500
  // without a JSON content type or half a body.
  if (!body) {
    logger::Error().Err(body.error()).Msg("Failed to encode JSON response");
    httpserver::Error(res, "Failed to encode JSON response", 500);
    return;
  }
  res.SetHeader("Content-Type", "application/json");
  res.Write(*body);
}

std::optional<Format> FormatOf(std::optional<std::string_view> format) {
  if (!format || format->empty() || *format == "json") return Format::kJSON;
  if (*format == "csv") return Format::kCSV;
  return std::nullopt;
}

std::optional<Format> RequestFormat(Response& res, const Request& req) {
  // The temporary string lives until FormatOf returns, and the resulting Format refers to none of
  // it.
  std::optional<Format> format = FormatOf(View(QueryValue(req, "format")));
  if (!format) httpserver::Error(res, "invalid format: must be json or csv", 400);
  return format;
}

void RespondCsv(Response& res, std::expected<std::string, errors::Error> table,
                std::string_view file_name) {
  if (!table) {
    logger::Error().Err(table.error()).Msg("Failed to encode CSV response");
    httpserver::Error(res, "Failed to encode CSV response", 500);
    return;
  }
  res.SetHeader("Content-Type", "text/csv; charset=utf-8");
  res.SetHeader("Content-Disposition", CSVDisposition(file_name));
  res.Write(*table);
}

coro::Context CostHandlers::StoreContext(const Request& req) const {
  // The timeout starts when this is called, so handlers call it just before the store query, after
  // the parameters are checked. The cast is needed because the clock's own duration need not count
  // in nanoseconds.
  return req.context.WithTimeout(std::chrono::duration_cast<coro::Context::Clock::duration>(
      absl::ToChronoNanoseconds(request_timeout_)));
}

coro::Task<void> CostHandlers::GetVinCost(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  std::string_view path = r.path;
  // "/cost/vin/ABC/" becomes "ABC": one trailing slash is dropped, further ones stay in the VIN.
  // "/cost/vin/" leaves nothing and gets the 400 below.
  if (path.starts_with(kVinPrefix)) path.remove_prefix(kVinPrefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string vin(path);
  if (vin.empty()) {
    httpserver::Error(res, "VIN required", 400);
    co_return;
  }
  // The limit counts bytes, not characters, and is checked before the VIN reaches the store, the
  // log or the file name.
  if (vin.size() > records::kMaxVinBytes) {
    httpserver::Error(res, "invalid VIN", 400);
    co_return;
  }
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const TimeRange range = ParseTimeRange(r);
  const coro::Context ctx = StoreContext(r);
  auto summary = co_await store_.GetVinCostSummary(vin, range.from, range.to, ctx);
  if (!summary) {
    logger::Error().Err(summary.error()).Echo("vin", vin).Msg("Failed to get VIN cost");
    StoreFailed(res, ctx);
    co_return;
  }
  Respond(res, *format, *summary, "vin-" + vin, range);
}

coro::Task<void> CostHandlers::GetFleetCost(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const std::optional<int64_t> offset = FleetOffsetOf(View(QueryValue(r, "offset")));
  if (!offset) {
    httpserver::Error(res, "invalid offset: must be a whole number of at least 0", 400);
    co_return;
  }
  const TimeRange range = ParseTimeRange(r);
  const int64_t limit = FleetLimitOf(View(QueryValue(r, "limit")));
  const coro::Context ctx = StoreContext(r);
  auto summary = co_await store_.GetFleetCostSummary(range.from, range.to, limit, *offset, ctx);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get fleet cost");
    StoreFailed(res, ctx);
    co_return;
  }
  Respond(res, *format, *summary, "fleet", range);
}

coro::Task<void> CostHandlers::GetCostSummary(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  std::string period = QueryValue(r, "period").value_or("day");
  // Read once, so that the range's start, its end and the file name all rest on the same instant.
  const Instant to = timeutil::Now();
  const Instant from = PeriodStart(period, to);
  const coro::Context ctx = StoreContext(r);
  // The summary takes no limit or offset from the query; it asks for the first kSummaryLimit
  // entries.
  auto summary = co_await store_.GetFleetCostSummary(from, to, kSummaryLimit, 0, ctx);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get cost summary");
    StoreFailed(res, ctx);
    co_return;
  }
  // The file says which period the range is: any name but week and month means a day.
  const std::string what =
      std::string("summary-") + (period == "week" || period == "month" ? period : "day");
  // `period` is moved away here, so `what` has to be built first. The document carries the name as
  // the client sent it: period=year is reported as "year" over a range of one day.
  Respond(
      res, *format,
      CostSummaryDocument{std::move(period), std::move(*summary), {prices_.cloud, prices_.onprem}},
      what, TimeRange{from, to});
}

coro::Task<void> CostHandlers::GetCostComparison(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const TimeRange range = ParseTimeRange(r);
  const coro::Context ctx = StoreContext(r);
  auto summary = co_await store_.GetFleetCostSummary(range.from, range.to, 0, 0, ctx);
  if (!summary) {
    logger::Error().Err(summary.error()).Msg("Failed to get cost comparison");
    StoreFailed(res, ctx);
    co_return;
  }
  Respond(res, *format, MakeComparison(*summary, range.from, range.to, prices_), "comparison",
          range);
}

coro::Task<void> CostHandlers::GetFleetSeries(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<std::string> step_value = QueryValue(r, "step");
  const std::optional<records::SeriesStep> step = SeriesStepOf(View(step_value));
  if (!step) {
    httpserver::Error(res, "invalid step: must be hour or day", 400);
    co_return;
  }
  const std::optional<records::SeriesBreakdown> breakdown =
      SeriesBreakdownOf(View(QueryValue(r, "breakdown")));
  if (!breakdown) {
    httpserver::Error(res, "invalid breakdown: must be band", 400);
    co_return;
  }
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const TimeRange range = ParseTimeRange(r);
  // Such a range has no bucket: an empty answer would read as a fleet without costs.
  if (range.from.time > range.to.time) {
    httpserver::Error(res, "invalid range: from is after to", 400);
    co_return;
  }
  // Judges the range against the chosen step before any query runs, and its error text goes to the
  // client as it is.
  if (errors::Error err = store::CheckSeriesRange(range.from, range.to, *step)) {
    httpserver::Error(res, err.Text(), 400);
    co_return;
  }
  // "vin=" counts as absent, so it asks for the series without a VIN rather than for an empty one.
  std::optional<std::string> vin = QueryValue(r, "vin");
  if (vin && vin->size() > records::kMaxVinBytes) {
    httpserver::Error(res, "invalid VIN", 400);
    co_return;
  }
  const coro::Context ctx = StoreContext(r);
  auto series = co_await store_.GetCostSeries(range.from, range.to, *step, vin, *breakdown, ctx);
  if (!series) {
    if (vin) {
      logger::Error().Err(series.error()).Echo("vin", *vin).Msg("Failed to get cost series");
    } else {
      logger::Error().Err(series.error()).Msg("Failed to get cost series");
    }
    StoreFailed(res, ctx);
    co_return;
  }
  std::string what = "series-" + std::string(records::StepName(*step));
  if (vin) what += "-" + *vin;
  if (*breakdown == records::SeriesBreakdown::kBand) {
    // The banded document takes over the series by move; `series` must not be read after this.
    Respond(res, *format, MakeBandedSeries(std::move(*series)), what, range);
  } else {
    Respond(res, *format, *series, what, range);
  }
}

coro::Task<void> CostHandlers::GetFleetBands(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const TimeRange range = ParseTimeRange(r);
  const coro::Context ctx = StoreContext(r);
  auto bands = co_await store_.GetLatestBands(range.from, range.to, ctx);
  if (!bands) {
    logger::Error().Err(bands.error()).Msg("Failed to get fleet bands");
    StoreFailed(res, ctx);
    co_return;
  }
  Respond(res, *format, FleetBandsDocument{range.from, range.to, *bands}, "bands", range);
}

coro::Task<void> CostHandlers::GetVins(Response& res, Request& r) const {
  if (!AllowGet(res, r)) co_return;
  const std::optional<Format> format = RequestFormat(res, r);
  if (!format) co_return;
  const TimeRange range = ParseTimeRange(r);
  std::string prefix = QueryValue(r, "prefix").value_or("");
  const int64_t limit = FleetLimitOf(View(QueryValue(r, "limit")));
  const coro::Context ctx = StoreContext(r);
  auto vins = co_await store_.GetVins(range.from, range.to, prefix, limit, ctx);
  if (!vins) {
    logger::Error().Err(vins.error()).Msg("Failed to get VINs");
    StoreFailed(res, ctx);
    co_return;
  }
  // Built before the call below, which moves `prefix` into the document.
  const std::string what = prefix.empty() ? "vins" : "vins-" + prefix;
  Respond(res, *format, MakeVinList(std::move(*vins), range.from, range.to, std::move(prefix)),
          what, range);
}

httpserver::Router::Headers AnswerHeaders() {
  return {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
}

// A null `tokens` registers the report routes without a bearer check. The lambdas hold `api` by
// reference, while the token file is shared.
errors::Error RegisterRoutes(httpserver::Router& router, const CostHandlers& api,
                             std::shared_ptr<const auth::TokenFile> tokens) {
  router.SetDefaultHeaders(AnswerHeaders());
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
      {"/cost/vins", [&api](auto& w, auto& r) { return api.GetVins(w, r); }},
  };
  for (const auto& route : routes) {
    httpserver::Handler handler =
        tokens ? auth::RequireBearer(tokens, "cost", route.handler) : route.handler;
    // The first failure ends registration and leaves the earlier routes in the router, so a caller
    // should treat an error as fatal to the whole set.
    if (errors::Error err = router.Handle(route.pattern, std::move(handler))) return err;
  }
  // The dashboard is registered outside the loop and so without the token wrapper, even when
  // `tokens` is set.
  return router.Handle(ui::kPattern, ui::ServeDashboard);
}

}  // namespace handlers
