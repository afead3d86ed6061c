// CSV forms of the cost API's answers (format=csv), for spreadsheets.
//
// Each answer is one table made from the report's field table (fields.h), the one its JSON
// form follows: its rows are the report's list (its vehicles, buckets or bands), or its one
// record; its columns are the JSON answer's keys in the JSON's order, with the same values
// in the same text; a nested document's keys are joined with ".". What a table leaves out
// (the summary's period and range) is in the answer's file name.
//
//   /cost/vin/{vin}    one row: the VinCostSummary
//   /cost/fleet        one row per vehicle of top_cost_vins, no rows when it is null
//   /cost/summary      one row per vehicle of summary.top_cost_vins
//   /cost/comparison   one row: cloud.cost_per_vehicle, ..., vehicle_count
//   /cost/fleet/series one row per bucket: start, cloud_cost_usd, ..., sample_count
//                      (breakdown=band: then bands.low.cloud_cost_usd, ...,
//                      bands.high.sample_count)
//   /cost/fleet/bands  one row per band: band, vehicle_count
//   /cost/vins         one row per vehicle: vin, sample_count, total_cloud_cost_usd
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/handlers/encode.h"

namespace handlers {

std::expected<std::string, errors::Error> EncodeCSV(const records::VinCostSummary& s);
std::expected<std::string, errors::Error> EncodeCSV(const records::FleetCostSummary& s);
std::expected<std::string, errors::Error> EncodeCSV(const CostSummaryDocument& d);
std::expected<std::string, errors::Error> EncodeCSV(const CostComparisonDocument& d);
std::expected<std::string, errors::Error> EncodeCSV(const records::CostSeries& s);
std::expected<std::string, errors::Error> EncodeCSV(const FleetBandsDocument& d);
std::expected<std::string, errors::Error> EncodeCSV(const BandedSeries& s);
std::expected<std::string, errors::Error> EncodeCSV(const VinListDocument& d);

// The file name an answer is saved under: "cost-" + what (the report, then the VIN, the
// period or the step when there is one) + the range's first and last day in their own
// zones, as in "cost-vin-5YJ3E1EA7KF000001-2024-03-01-to-2024-03-31.csv". Bytes other than
// ASCII letters, digits, "-" and "_" become "_", and `what` is cut to 64 bytes, so the name
// needs no quoting and is safe as a file name everywhere.
std::string CSVFileName(std::string_view what, const timeutil::Instant& from,
                        const timeutil::Instant& to);

// The Content-Disposition value that offers the answer as that file.
std::string CSVDisposition(std::string_view file_name);

}  // namespace handlers
