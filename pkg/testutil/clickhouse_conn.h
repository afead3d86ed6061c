// A handle of the service's own ClickHouse client on a throwaway server.
#pragma once

#include <memory>
#include <string>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/clickhouse_server.h"

namespace testutil {

// A handle on `database` of `server` as `user` (without a password); null (and a test
// failure) when the client refuses the settings.
std::shared_ptr<clickhouse::Conn> OpenConn(const ClickHouseServer& server,
                                           const std::string& database = "default",
                                           const std::string& user = "default");

}  // namespace testutil
