// The field tables of the cost API's reports, and the JSON and CSV writers they drive.
//
// Each report, and each record a report holds, lists its fields once, in a VisitFields
// overload: the JSON key and the value of each, in the order of the JSON answer. A value is
// text, a double, an unsigned integer, a time, an optional text (null when absent), a
// nested record (Object) or a list of records (List; null when absent).
//
// WriteObject writes a record as a JSON object from its table. EncodeTable writes the CSV
// form from the same table: a report with a list (at any depth) is one row per listed
// record, with the columns of that record's table; a report without one is one row of its
// own fields, each nested record's keys joined to its key with ".". A CSV answer therefore
// has the JSON answer's keys, in its order, with the same values, whatever a table lists.
//
// A record type outside this header gets its table from a VisitFields overload in its own
// namespace, which the writers find by argument-dependent lookup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/csv/csv.h"
#include "pkg/errors/errors.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/handlers/encode.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"

namespace handlers::fields {

// A nested record: a JSON object under its key, its keys joined to that key in CSV.
template <typename T>
struct Object {
  const T& value;
};
template <typename T>
Object(const T&) -> Object<T>;

// A list of records: a JSON array of objects, or null when absent; a CSV table's rows.
template <typename Row>
struct List {
  std::span<const Row> rows;
  bool present = true;
};

template <typename Row>
List<Row> ListOf(std::span<const Row> rows) {
  return List<Row>{rows, true};
}
template <typename Row>
List<Row> ListOf(const std::vector<Row>& rows) {
  return List<Row>{rows, true};
}
template <typename Row>
List<Row> ListOf(const std::optional<std::vector<Row>>& rows) {
  if (!rows) return List<Row>{{}, false};
  return List<Row>{*rows, true};
}

// ---- the tables ----

template <typename F>
void VisitFields(const records::VinCostSummary& s, F&& field) {
  field("vin", s.vin);
  field("start_time", s.start_time);
  field("end_time", s.end_time);
  field("total_cloud_cost_usd", s.total_cloud_cost);
  field("total_onprem_cost_usd", s.total_onprem_cost);
  field("avg_cpu_cores", s.avg_cpu_cores);
  field("avg_memory_gb", s.avg_memory_gb);
  field("sample_count", s.sample_count);
  field("cost_savings_usd", s.cost_savings);
  field("savings_percent", s.savings_percent);
}

template <typename F>
void VisitFields(const records::FleetCostSummary& s, F&& field) {
  field("start_time", s.start_time);
  field("end_time", s.end_time);
  field("total_cloud_cost_usd", s.total_cloud_cost);
  field("total_onprem_cost_usd", s.total_onprem_cost);
  field("total_savings_usd", s.total_savings);
  field("savings_percent", s.savings_percent);
  field("vehicle_count", s.vehicle_count);
  field("top_cost_vins", ListOf(s.top_cost_vins));
}

template <typename F>
void VisitFields(const costmodel::Rates& r, F&& field) {
  field("cpu_per_core_hour", r.cpu_per_core_hour);
  field("memory_per_gb_hour", r.memory_per_gb_hour);
}

template <typename F>
void VisitFields(const CostRates& r, F&& field) {
  field("cloud", Object(r.cloud));
  field("onprem", Object(r.onprem));
}

template <typename F>
void VisitFields(const CostSummaryDocument& d, F&& field) {
  field("cost_rates", Object(d.cost_rates));
  field("period", d.period);
  field("summary", Object(d.summary));
}

template <typename F>
void VisitFields(const ModelCosts& m, F&& field) {
  field("cost_per_vehicle", m.cost_per_vehicle);
  field("description", m.description);
  field("total_cost_usd", m.total_cost_usd);
}

template <typename F>
void VisitFields(const ComparisonPeriod& p, F&& field) {
  field("from", p.from);
  field("to", p.to);
}

template <typename F>
void VisitFields(const ComparisonSavings& s, F&& field) {
  field("annual_projected", s.annual_projected);
  field("percent", s.percent);
  field("total_usd", s.total_usd);
}

template <typename F>
void VisitFields(const CostComparisonDocument& d, F&& field) {
  field("cloud", Object(d.cloud));
  field("onprem", Object(d.onprem));
  field("period", Object(d.period));
  field("savings", Object(d.savings));
  field("vehicle_count", d.vehicle_count);
}

template <typename F>
void VisitFields(const records::CostBucket& b, F&& field) {
  field("start", b.start);
  field("cloud_cost_usd", b.cloud_cost_usd);
  field("onprem_cost_usd", b.onprem_cost_usd);
  field("savings_usd", b.savings_usd);
  field("vehicle_count", b.vehicle_count);
  field("sample_count", b.sample_count);
}

template <typename F>
void VisitFields(const records::BandCost& b, F&& field) {
  field("cloud_cost_usd", b.cloud_cost_usd);
  field("onprem_cost_usd", b.onprem_cost_usd);
  field("vehicle_count", b.vehicle_count);
  field("sample_count", b.sample_count);
}

// A bucket's band breakdown: one object per band, under the band's name, lowest first.
template <typename F>
void VisitFields(const std::array<records::BandCost, records::kBands.size()>& bands, F&& field) {
  for (records::Band band : records::kBands) {
    field(records::BandName(band), Object(bands[records::BandIndex(band)]));
  }
}

template <typename F>
void VisitFields(const BandedBucket& b, F&& field) {
  VisitFields(b.bucket, field);
  field("bands", Object(b.bucket.bands));
}

// The fields of a series before its buckets.
template <typename F>
void VisitSeriesHead(const records::CostSeries& s, F& field) {
  field("start_time", s.start_time);
  field("end_time", s.end_time);
  field("step", records::StepName(s.step));
  field("vin", s.vin);
}

template <typename F>
void VisitFields(const records::CostSeries& s, F&& field) {
  VisitSeriesHead(s, field);
  field("buckets", ListOf(s.buckets));
}

template <typename F>
void VisitFields(const BandedSeries& s, F&& field) {
  VisitSeriesHead(s.series, field);
  field("buckets", ListOf(s.buckets));
}

template <typename F>
void VisitFields(const records::VinListing& v, F&& field) {
  field("vin", v.vin);
  field("sample_count", v.sample_count);
  field("total_cloud_cost_usd", v.total_cloud_cost);
}

template <typename F>
void VisitFields(const VinListDocument& d, F&& field) {
  field("start_time", d.from);
  field("end_time", d.to);
  field("prefix", d.prefix);
  field("vins", ListOf(d.vins));
}

template <typename F>
void VisitFields(const BandCount& b, F&& field) {
  field("band", records::BandName(b.band));
  field("vehicle_count", b.vehicle_count);
}

template <typename F>
void VisitFields(const FleetBandsDocument& d, F&& field) {
  field("start_time", d.from);
  field("end_time", d.to);
  std::array<BandCount, records::kBands.size()> bands;
  for (records::Band band : records::kBands) {
    bands[records::BandIndex(band)] = {band, d.vehicles[records::BandIndex(band)]};
  }
  field("bands", ListOf(std::span<const BandCount>(bands)));
}

// ---- the writers ----

template <typename T>
void WriteObject(json::Writer& w, const T& record);

template <typename T>
[[nodiscard]] std::expected<std::string, errors::Error> EncodeTable(const T& report);

namespace internal {

template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <typename T>
struct IsObject : std::false_type {};
template <typename T>
struct IsObject<Object<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename Row>
struct IsList<List<Row>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

// Writes each field as a member of the JSON object being written.
class JsonMembers {
 public:
  explicit JsonMembers(json::Writer& w) : w_(w) {}

  template <typename V>
  void operator()(std::string_view key, const V& value) {
    w_.Key(key);
    Value(value);
  }

 private:
  template <typename V>
  void Value(const V& v) {
    if constexpr (kIsText<V>) {
      w_.String(v);
    } else if constexpr (std::is_same_v<V, double>) {
      w_.Double(v);
    } else if constexpr (std::is_same_v<V, uint64_t>) {
      w_.Uint(v);
    } else if constexpr (std::is_same_v<V, timeutil::Instant>) {
      w_.Time(v);
    } else if constexpr (IsOptional<V>::value) {
      if (v) {
        Value(*v);
      } else {
        w_.Null();
      }
    } else if constexpr (IsObject<V>::value) {
      WriteObject(w_, v.value);
    } else if constexpr (IsList<V>::value) {
      if (!v.present) {
        w_.Null();
        return;
      }
      w_.BeginArray();
      for (const auto& row : v.rows) WriteObject(w_, row);
      w_.EndArray();
    } else {
      static_assert(kUnsupported<V>, "a field of a type the writers do not know");
    }
  }

  json::Writer& w_;
};

// The CSV column of each field, nested records' keys after their own key and "."; notes a
// list, which no row may hold.
class CsvColumns {
 public:
  CsvColumns(std::vector<std::string>& columns, std::string prefix, bool& has_list)
      : columns_(columns), prefix_(std::move(prefix)), has_list_(has_list) {}

  template <typename V>
  void operator()(std::string_view key, const V& value) {
    if constexpr (IsObject<V>::value) {
      VisitFields(value.value, CsvColumns(columns_, prefix_ + std::string(key) + ".", has_list_));
    } else if constexpr (IsList<V>::value) {
      has_list_ = true;
    } else {
      columns_.push_back(prefix_ + std::string(key));
    }
  }

 private:
  std::vector<std::string>& columns_;
  std::string prefix_;
  bool& has_list_;
};

// Writes each field as the next field of the CSV row, in CsvColumns' order.
class CsvValues {
 public:
  explicit CsvValues(csv::Writer& w) : w_(w) {}

  template <typename V>
  void operator()(std::string_view, const V& value) {
    Value(value);
  }

 private:
  template <typename V>
  void Value(const V& v) {
    if constexpr (kIsText<V>) {
      w_.String(v);
    } else if constexpr (std::is_same_v<V, double>) {
      w_.Double(v);
    } else if constexpr (std::is_same_v<V, uint64_t>) {
      w_.Uint(v);
    } else if constexpr (std::is_same_v<V, timeutil::Instant>) {
      w_.Time(v);
    } else if constexpr (IsOptional<V>::value) {
      if (v) {
        Value(*v);
      } else {
        w_.Empty();
      }
    } else if constexpr (IsObject<V>::value) {
      VisitFields(v.value, *this);
    } else if constexpr (IsList<V>::value) {
      // CsvColumns has refused the table of a row that holds a list.
    } else {
      static_assert(kUnsupported<V>, "a field of a type the writers do not know");
    }
  }

  csv::Writer& w_;
};

// The table of `rows`, one row each, with the columns of Row's table (the header alone when
// there are none).
template <typename Row>
std::expected<std::string, errors::Error> Rows(std::span<const Row> rows) {
  std::vector<std::string> columns;
  bool has_list = false;
  VisitFields(Row{}, CsvColumns(columns, "", has_list));
  if (has_list) return std::unexpected(errors::New("csv: a row holds a list"));
  csv::Writer w(columns);
  for (const Row& row : rows) {
    VisitFields(row, CsvValues(w));
    w.EndRow();
  }
  return std::move(w).Finish();
}

// Finds the one list of a report, nested records searched too, and makes the table of its
// rows.
class ListTable {
 public:
  template <typename V>
  void operator()(std::string_view, const V& value) {
    if constexpr (IsObject<V>::value) {
      VisitFields(value.value, *this);
    } else if constexpr (IsList<V>::value) {
      if (table_) {
        table_ = std::unexpected(errors::New("csv: a report with two lists"));
      } else {
        table_ = Rows(value.rows);
      }
    }
  }

  // The table; absent when the report has no list.
  std::optional<std::expected<std::string, errors::Error>>& table() { return table_; }

 private:
  std::optional<std::expected<std::string, errors::Error>> table_;
};

}  // namespace internal

template <typename T>
void WriteObject(json::Writer& w, const T& record) {
  w.BeginObject();
  VisitFields(record, internal::JsonMembers(w));
  w.EndObject();
}

template <typename T>
std::expected<std::string, errors::Error> EncodeTable(const T& report) {
  internal::ListTable lists;
  VisitFields(report, lists);
  if (lists.table()) return std::move(*lists.table());
  return internal::Rows(std::span<const T>(&report, 1));
}

}  // namespace handlers::fields
