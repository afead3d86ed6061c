/*
 * Brings up a service over a test store and holds it back until its reports can be asked for.
 * StartReporting waits for the listeners through Ready, then AwaitRollups polls the store itself,
 * since an open port does not show that the roll-ups are filled.
 */
#include "services/cost/e2e/report_suite.h"

#include <chrono>
#include <thread>

namespace e2e {

bool AwaitRollups(testutil::ClickHouseServer& store) {
  for (int i = 0; i < 300; ++i) {
    std::string out, err;
    // A query that fails counts as "not yet" and is tried again. The client ends its output with a
    // newline, hence "1\n".
    if (store.TryClient("SELECT countIf(event = 'done') > 0 FROM vin_cost_rollup_fill", &out,
                        &err) &&
        out == "1\n") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the service never filled its roll-ups";
  return false;
}

std::unique_ptr<Service> StartReporting(testutil::ClickHouseServer& store,
                                        const std::string& zone) {
  auto service =
      std::make_unique<Service>(testutil::Env{{"CLICKHOUSE_HOST", "127.0.0.1"},
                                              {"CLICKHOUSE_PORT", std::to_string(store.tcp_port())},
                                              {"COLLECTOR_INTERVAL_MINUTES", "100000"},
                                              // The suites count the lines of each request.
                                              {"LOG_REPEAT_LIMIT", "0"},
                                              {"TZ", zone}});
  // Returning null destroys the service, which kills its process.
  if (!service->Ready() || !AwaitRollups(store)) return nullptr;
  return service;
}

}  // namespace e2e
