// Encoding the fleet report of /cost/fleet with 10,000 vehicles: our writer against
// nlohmann::json building and dumping the same document.
//
// Ours is the fleet handler's own encoder (handlers::WriteJSON of a FleetCostSummary), so
// the figure follows the answer the service really writes. Both sides write the same time
// texts (json::AppendTime) so that the figures compare the JSON work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "services/cost/handlers/encode.h"
#include "services/cost/records/records.h"

namespace {

using timeutil::Instant;

using VinCost = records::VinCostSummary;
using FleetCost = records::FleetCostSummary;

// A month of 15-minute samples for `n` vehicles: times from the store at whole seconds in
// its zone, the window's ends in the local zone with a fraction, sums with full precision.
FleetCost MakeFleet(int n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> cpu(0.05, 2.0), mem(0.1, 4.0);
  std::uniform_int_distribution<int> late(0, 3600 * 24);
  const timeutil::Zone store = timeutil::NamedZone("Europe/Berlin").value_or(timeutil::UTCZone());
  const absl::Time to = absl::FromUnixNanos(1717171717123456789LL);
  const absl::Time from = to - absl::Hours(24 * 30);
  FleetCost f;
  f.start_time = Instant{from, timeutil::LocalZone()};
  f.end_time = Instant{to, timeutil::LocalZone()};
  f.top_cost_vins.emplace();
  static const char kVinChars[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
  for (int i = 0; i < n; ++i) {
    VinCost v;
    for (int k = 0; k < 17; ++k) v.vin.push_back(kVinChars[rng() % (sizeof kVinChars - 1)]);
    v.start_time = Instant{absl::FromUnixSeconds(absl::ToUnixSeconds(from) + late(rng)), store};
    v.end_time = Instant{absl::FromUnixSeconds(absl::ToUnixSeconds(to) - late(rng)), store};
    v.sample_count = 2880 - rng() % 200;
    v.avg_cpu_cores = cpu(rng);
    v.avg_memory_gb = mem(rng);
    const double hours = static_cast<double>(v.sample_count) * 0.25;
    v.total_cloud_cost = hours * (v.avg_cpu_cores * 0.0496 + v.avg_memory_gb * 0.0067);
    v.total_onprem_cost = hours * (v.avg_cpu_cores * 0.0146 + v.avg_memory_gb * 0.0021);
    v.cost_savings = v.total_cloud_cost - v.total_onprem_cost;
    v.savings_percent = v.cost_savings / v.total_cloud_cost * 100;
    f.total_cloud_cost += v.total_cloud_cost;
    f.total_onprem_cost += v.total_onprem_cost;
    f.top_cost_vins->push_back(std::move(v));
  }
  f.total_savings = f.total_cloud_cost - f.total_onprem_cost;
  f.savings_percent = f.total_savings / f.total_cloud_cost * 100;
  f.vehicle_count = static_cast<uint64_t>(n);
  return f;
}

const FleetCost& Fleet() {
  static const FleetCost kFleet = MakeFleet(10000);
  return kFleet;
}

// Ours: the fleet handler's encoder, with the newline RespondJson adds.
std::string Ours(const FleetCost& f) {
  auto out = json::EncodeLine([&](json::Writer& w) { handlers::WriteJSON(w, f); });
  if (!out) std::abort();
  return std::move(*out);
}

// The peer: build the document, then dump it with a newline.
std::string TimeText(const Instant& t) {
  std::string s;
  json::AppendTime(s, t);
  return s;
}

template <typename Json>
Json Build(const VinCost& s) {
  Json j;
  j["vin"] = s.vin;
  j["start_time"] = TimeText(s.start_time);
  j["end_time"] = TimeText(s.end_time);
  j["total_cloud_cost_usd"] = s.total_cloud_cost;
  j["total_onprem_cost_usd"] = s.total_onprem_cost;
  j["avg_cpu_cores"] = s.avg_cpu_cores;
  j["avg_memory_gb"] = s.avg_memory_gb;
  j["sample_count"] = s.sample_count;
  j["cost_savings_usd"] = s.cost_savings;
  j["savings_percent"] = s.savings_percent;
  return j;
}

template <typename Json>
Json Build(const FleetCost& s) {
  Json j;
  j["start_time"] = TimeText(s.start_time);
  j["end_time"] = TimeText(s.end_time);
  j["total_cloud_cost_usd"] = s.total_cloud_cost;
  j["total_onprem_cost_usd"] = s.total_onprem_cost;
  j["total_savings_usd"] = s.total_savings;
  j["savings_percent"] = s.savings_percent;
  j["vehicle_count"] = s.vehicle_count;
  if (s.top_cost_vins) {
    Json list = Json::array();
    for (const VinCost& v : *s.top_cost_vins) list.push_back(Build<Json>(v));
    j["top_cost_vins"] = std::move(list);
  } else {
    j["top_cost_vins"] = nullptr;
  }
  return j;
}

template <typename Json>
std::string Peer(const FleetCost& f) {
  std::string out = Build<Json>(f).dump();
  out.push_back('\n');
  return out;
}

void BM_json_fleet_10000_ours(benchmark::State& state) {
  const FleetCost& f = Fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Ours(f);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// nlohmann::ordered_json keeps the members in the record's order, as our document has them.
void BM_json_fleet_10000_nlohmann(benchmark::State& state) {
  const FleetCost& f = Fleet();
  for (auto _ : state) {
    std::string out = Peer<nlohmann::ordered_json>(f);
    benchmark::DoNotOptimize(out.data());
  }
}

// nlohmann::json proper sorts the members by name; shown for reference.
void BM_json_fleet_10000_nlohmann_sorted(benchmark::State& state) {
  const FleetCost& f = Fleet();
  for (auto _ : state) {
    std::string out = Peer<nlohmann::json>(f);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_json_fleet_10000_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_json_fleet_10000_nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_json_fleet_10000_nlohmann_sorted)->Unit(benchmark::kMicrosecond);

// Both sides must describe the same document: our bytes, read back by the peer, equal the
// peer's own document (members in the same order, floats read back to the same values).
bool SameDocument() {
  const std::string ours = Ours(Fleet());
  const nlohmann::ordered_json back = nlohmann::ordered_json::parse(ours);
  const nlohmann::ordered_json peer = Build<nlohmann::ordered_json>(Fleet());
  if (back != peer || back.dump() != peer.dump()) {
    std::fprintf(stderr, "json bench: the two documents differ\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameDocument()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
