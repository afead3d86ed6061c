#include "services/cost/store/store_fixture.h"

#include "pkg/testutil/await.h"

namespace store::fixture {

std::string FreshDatabase(testutil::ClickHouseServer& server, const std::string& name) {
  server.Client("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name);
  return name;
}

::testing::AssertionResult CreateLocalTables(const Store& store, internal::TableCreation* created) {
  if (store.local() == nullptr) return ::testing::AssertionFailure() << "no local store";
  internal::TableCreation done =
      testutil::Await(internal::CreateTables(*store.local(), store.cluster()));
  const bool ok = !done.err;
  const std::string text = ok ? "" : done.err.Text();
  if (created != nullptr) *created = std::move(done);
  if (!ok) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StoreSamples(const Store& store,
                                        std::span<const records::CostRecord> samples) {
  auto writer = testutil::Await(store.OpenCostRecordWriter());
  if (!writer) return ::testing::AssertionFailure() << writer.error().Text();
  if (errors::Error err = testutil::Await(writer->Write(samples))) {
    return ::testing::AssertionFailure() << err.Text();
  }
  if (errors::Error err = testutil::Await(writer->Close())) {
    return ::testing::AssertionFailure() << err.Text();
  }
  return ::testing::AssertionSuccess();
}

std::expected<Activity, errors::Error> ReadActivity(const Store& store, timeutil::Instant from,
                                                    timeutil::Instant to) {
  auto stream = testutil::Await(store.StreamActiveVins(from, to));
  if (!stream) return std::unexpected(stream.error());
  Activity activity;
  for (;;) {
    auto block = testutil::Await(stream->Next());
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    activity.rows.insert(activity.rows.end(), block->begin(), block->end());
  }
  activity.skipped = stream->Skipped();
  activity.skipped_by_reason = stream->SkippedByReason();
  activity.first_skip_error = stream->FirstSkipError().Text();
  return activity;
}

void CreateSignalTable(testutil::ClickHouseServer& server, const std::string& table) {
  server.Client("CREATE TABLE " + table +
                " (VIN String, timestamp DateTime, signal_name String, value Float64) "
                "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
}

void SeedMessages(testutil::ClickHouseServer& server, const std::string& table,
                  const std::string& vin, int count, int64_t first, int spread) {
  server.Client("INSERT INTO " + table + " (VIN, timestamp, signal_name, value) SELECT '" + vin +
                "', toDateTime(" + std::to_string(first) + " + number % " + std::to_string(spread) +
                "), 'speed', number FROM system.numbers LIMIT " + std::to_string(count));
}

HandleConfig HandleOn(int port, const std::string& database) {
  return HandleConfig{.host = "127.0.0.1", .port = std::to_string(port), .database = database};
}

}  // namespace store::fixture
