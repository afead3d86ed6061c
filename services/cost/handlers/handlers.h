// The cost API: read-only report endpoints over the cost samples of the local store.
//
// The handlers are the members of CostHandlers, which holds the store the entry built and
// the price list in force. Each handler accepts only the method "GET" (anything else, HEAD
// included, is answered 405 "Method not allowed"), turns the path and the query string into
// a vehicle, a time range and a limit (or a step), makes one store call and answers with
// JSON through RespondJson, or with a CSV table (encode_csv.h) for format=csv. A store
// failure is logged with the error attached and answered 500 "Failed to get cost data"; the
// error's own text never reaches the client.
//
// The store call is tied to the request: to its context, which the server cancels when the
// client goes away, and to a deadline of the request time-out from the handler's start. Either
// stops the call's statements on the store server. A call that fails once the deadline has
// passed is answered 503 "Request timed out" (and logged like any store failure). Bad or missing
// query values never give an error reply: they fall back to their defaults. The exceptions are a
// format other than json or csv, answered 400 "invalid format: must be json or csv" before the
// store is asked, the fleet's offset and the series' step, breakdown and range below.
//
//   /cost/vin/{vin}     GetVinCost         from, to                       the VIN's summary
//   /cost/fleet         GetFleetCost       from, to, limit, offset        the fleet's summary
//   /cost/summary       GetCostSummary     period                         rates, period, summary
//   /cost/comparison    GetCostComparison  from, to                       cloud against on-prem
//   /cost/fleet/series  GetFleetSeries     from, to, step, vin, breakdown cost per hour or day
//   /cost/fleet/bands   GetFleetBands      from, to                       vehicles per band
//   /cost/vins          GetVins            from, to, prefix, limit        VINs by prefix
//
// The fleet answers 400 "invalid offset: must be a whole number of at least 0" for an
// offset that is not one. The series answers 400 "invalid step: must be hour or day" for
// any other step, 400 "invalid breakdown: must be band" for any other breakdown, 400
// "invalid range: from is after to" when `from` comes after `to`, and 400 "range too long:
// ..." for a range of more than store::kMaxSeriesBuckets buckets. The VIN listing takes the
// fleet's limit rule. A VIN (of /cost/vin/ or the series' vin) longer than
// records::kMaxVinBytes is answered 400 "invalid VIN" before the store is asked: no vehicle
// has one.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/auth/bearer.h"
#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/handlers/encode.h"
#include "services/cost/handlers/encode_csv.h"
#include "services/cost/records/records.h"
#include "services/cost/store/store.h"

namespace handlers {

// The report endpoints over one store. The object must outlive every request it serves.
class CostHandlers {
 public:
  // How long a report may take by default.
  static constexpr absl::Duration kDefaultRequestTimeout = absl::Seconds(30);

  CostHandlers(store::Store store, costmodel::PriceList prices,
               absl::Duration request_timeout = kDefaultRequestTimeout)
      : store_(std::move(store)), prices_(std::move(prices)), request_timeout_(request_timeout) {}

  coro::Task<void> GetVinCost(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetFleetCost(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetCostSummary(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetCostComparison(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetFleetSeries(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetFleetBands(httpserver::Response& res, httpserver::Request& req) const;
  coro::Task<void> GetVins(httpserver::Response& res, httpserver::Request& req) const;

 private:
  // The context of a report's store call: the request's, with the request time-out.
  coro::Context StoreContext(const httpserver::Request& req) const;

  store::Store store_;
  costmodel::PriceList prices_;
  absl::Duration request_timeout_;
};

// The headers every answer of the service carries unless its handler sets its own:
// "X-Content-Type-Options: nosniff", and "Cache-Control: no-store" (a report is of the
// moment it was asked for; the dashboard's files say otherwise themselves).
httpserver::Router::Headers AnswerHeaders();

// Registers the API port's routes on `router`: each endpoint of the table above served by
// `api`, and the dashboard (services/cost/handlers/ui) under "/ui/", and AnswerHeaders() as
// the router's default headers, so every answer of the port has them. With `tokens`, every
// endpoint answers only a request that carries one of them (auth::RequireBearer, realm
// "cost"); the dashboard's own files are served to anyone, since the page asks for a token
// itself. `api` must outlive the router. Fails as Router::Handle does, on the first pattern
// the router already has.
errors::Error RegisterRoutes(httpserver::Router& router, const CostHandlers& api,
                             std::shared_ptr<const auth::TokenFile> tokens = nullptr);

struct TimeRange {
  timeutil::Instant from;
  timeutil::Instant to;
};

// The range a request asks for: "from" and "to" as dates in the layout 2024-03-01 give
// midnight UTC of that day; a missing, empty or unreadable value keeps its default, which
// is `now` for `to` and the same wall-clock time 30 calendar days before `now` for `from`.
TimeRange ParseTimeRange(const httpserver::Request& req);
TimeRange ParseTimeRange(const httpserver::Request& req, const timeutil::Instant& now);
// The same rule over the two query values themselves.
TimeRange TimeRangeOf(std::optional<std::string_view> from, std::optional<std::string_view> to,
                      const timeutil::Instant& now);

// The fleet report's limit: the value as an integer (an optional sign and ASCII digits,
// within 64 bits), else 10. Zero and negative numbers pass unchanged.
int64_t FleetLimitOf(std::optional<std::string_view> limit);

// The fleet report's offset: absent means 0; an integer by the limit's rule that is at
// least 0 is the offset; anything else is absent.
std::optional<int64_t> FleetOffsetOf(std::optional<std::string_view> offset);

// The start of the summary's period ending at `to`: "week" 7 calendar days, "month" one
// calendar month (days that do not exist carry over), anything else one calendar day
// earlier, all at the same wall-clock time in `to`'s zone. Compared case-sensitively.
timeutil::Instant PeriodStart(std::string_view period, const timeutil::Instant& to);

// The series' step: absent means "day"; "hour" and "day" (compared case-sensitively) are
// the steps; anything else is absent.
std::optional<records::SeriesStep> SeriesStepOf(std::optional<std::string_view> step);

// The series' breakdown: absent means none; "band" (compared case-sensitively) is the band
// breakdown; anything else is absent.
std::optional<records::SeriesBreakdown> SeriesBreakdownOf(
    std::optional<std::string_view> breakdown);

// A query parameter's first value; absent when it is missing or empty.
std::optional<std::string> QueryValue(const httpserver::Request& req, std::string_view name);

// Writes an encoded body as the success answer: "Content-Type: application/json", status
// 200 with the body. When the encoding failed (a NaN or an infinite cost), logs "Failed to
// encode JSON response" with the error and answers 500 with that text, so a client never
// takes an empty body for a report.
void RespondEncoded(httpserver::Response& res, std::expected<std::string, errors::Error> body);

// Encodes `value` (anything with a WriteJSON overload) in full, followed by one newline,
// and answers with it as RespondEncoded does.
template <typename T>
void RespondJson(httpserver::Response& res, const T& value) {
  RespondEncoded(res, json::EncodeLine([&](json::Writer& jw) { WriteJSON(jw, value); }));
}

// The forms an answer can take.
enum class Format { kJSON, kCSV };

// The form "format" asks for: absent (missing or empty) or "json" JSON, "csv" CSV, compared
// case-sensitively; absent for any other value.
std::optional<Format> FormatOf(std::optional<std::string_view> format);

// The form the request asks for; for any other value answers 400 "invalid format: must be
// json or csv" itself and gives nothing.
std::optional<Format> RequestFormat(httpserver::Response& res, const httpserver::Request& req);

// Writes an encoded table as the success answer: "Content-Type: text/csv; charset=utf-8",
// a Content-Disposition that offers it as `file_name`, status 200 with the table. When the
// encoding failed (a value the table cannot hold), logs "Failed to encode CSV response" with
// the error and answers 500 with that text, as the JSON form does.
void RespondCsv(httpserver::Response& res, std::expected<std::string, errors::Error> table,
                std::string_view file_name);

// Answers with `value` in `format`: JSON as RespondJson does, or its CSV table (anything with
// an EncodeCSV overload) saved as CSVFileName(what, range.from, range.to).
template <typename T>
void Respond(httpserver::Response& res, Format format, const T& value, std::string_view what,
             const TimeRange& range) {
  if (format == Format::kCSV) {
    RespondCsv(res, EncodeCSV(value), CSVFileName(what, range.from, range.to));
  } else {
    RespondJson(res, value);
  }
}

}  // namespace handlers
