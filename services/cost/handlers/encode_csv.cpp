/*
 * Turns each cost report into a CSV table and builds the name it is downloaded under. The
 * EncodeCSV overloads differ only in their argument: each hands its report to fields::EncodeTable,
 * which takes the columns from that type's VisitFields table, and returns the text or the error
 * unchanged. CSVFileName's result is fit to pass to CSVDisposition, which puts quotes round the
 * name without escaping anything in it.
 */
#include "services/cost/handlers/encode_csv.h"

#include <absl/strings/str_cat.h>
#include <absl/time/time.h>

#include "services/cost/handlers/fields.h"

namespace handlers {

namespace {

constexpr std::size_t kMaxWhatBytes = 64;

std::string Day(const timeutil::Instant& t) {
  return absl::FormatTime("%Y-%m-%d", t.time, t.zone.tz);
}

}  // namespace

std::expected<std::string, errors::Error> EncodeCSV(const records::VinCostSummary& s) {
  return fields::EncodeTable(s);
}
std::expected<std::string, errors::Error> EncodeCSV(const records::FleetCostSummary& s) {
  return fields::EncodeTable(s);
}
std::expected<std::string, errors::Error> EncodeCSV(const CostSummaryDocument& d) {
  return fields::EncodeTable(d);
}
std::expected<std::string, errors::Error> EncodeCSV(const CostComparisonDocument& d) {
  return fields::EncodeTable(d);
}
std::expected<std::string, errors::Error> EncodeCSV(const records::CostSeries& s) {
  return fields::EncodeTable(s);
}
std::expected<std::string, errors::Error> EncodeCSV(const FleetBandsDocument& d) {
  return fields::EncodeTable(d);
}
std::expected<std::string, errors::Error> EncodeCSV(const BandedSeries& s) {
  return fields::EncodeTable(s);
}
std::expected<std::string, errors::Error> EncodeCSV(const VinListDocument& d) {
  return fields::EncodeTable(d);
}

std::string CSVFileName(std::string_view what, const timeutil::Instant& from,
                        const timeutil::Instant& to) {
  std::string name = "cost-";
  // The cut comes before the replacement and counts bytes; substr takes a shorter or empty `what`
  // whole. A replaced byte gives one "_", so a two-byte UTF-8 letter becomes two.
  for (char c : what.substr(0, kMaxWhatBytes)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    name.push_back(safe ? c : '_');
  }
  absl::StrAppend(&name, "-", Day(from), "-to-", Day(to), ".csv");
  return name;
}

std::string CSVDisposition(std::string_view file_name) {
  return "attachment; filename=\"" + std::string(file_name) + "\"";
}

}  // namespace handlers
