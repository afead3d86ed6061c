#include "services/cost/store/store_fixture.h"

#include <stdlib.h>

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

namespace {

constexpr const char* kStoreVariables[] = {"CLICKHOUSE_HOST",
                                           "CLICKHOUSE_PORT",
                                           "CLICKHOUSE_USER",
                                           "CLICKHOUSE_PASS",
                                           "CLICKHOUSE_DB",
                                           "CLICKHOUSE_CLUSTER",
                                           "REMOTE_CLICKHOUSE_HOST",
                                           "REMOTE_CLICKHOUSE_PORT",
                                           "REMOTE_CLICKHOUSE_USER",
                                           "REMOTE_CLICKHOUSE_PASS",
                                           "REMOTE_CLICKHOUSE_DB",
                                           "CLICKHOUSE_DIAL_TIMEOUT_SECONDS",
                                           "CLICKHOUSE_READ_TIMEOUT_SECONDS"};

void UnsetStoreVariables() {
  for (const char* name : kStoreVariables) unsetenv(name);
}

}  // namespace

StoreEnv::StoreEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
  UnsetStoreVariables();
  for (const auto& [name, value] : vars) Set(name, value);
}

StoreEnv::~StoreEnv() { UnsetStoreVariables(); }

void StoreEnv::Set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace store::fixture
