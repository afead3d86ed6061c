// Every threading mode the HTTP benchmark compares serves many connections at once, each
// answer on its own connection: a mode that mixes up connections or threads fails here
// before its figures are believed.
#include "bench/http/modes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/coro/task.h"
#include "pkg/testutil/http_client.h"

namespace httpbench {
namespace {

using testutil::HttpClient;
using testutil::HttpResponse;

class ModeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ModeTest, ServesManyConnectionsAtOnce) {
  const std::optional<Mode> mode = ParseMode(GetParam());
  ASSERT_TRUE(mode);
  // Connections may outlast the test: the router lives as long as the process.
  auto* router = new httpserver::Router();
  ASSERT_FALSE(router->Handle(
      "/echo/", [](httpserver::Response& res, httpserver::Request& req) -> coro::Task<void> {
        res.Write(req.path);
        co_return;
      }));
  const auto port = StartServer(*mode, 0, *router);
  ASSERT_TRUE(port) << port.error().Text();
  // More connections than threads, used in turns, so that each thread serves several.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<HttpClient>(*port));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::string path = "/echo/" + std::to_string(round) + "/" + std::to_string(i);
      ASSERT_TRUE(clients[i]->Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::optional<HttpResponse> res = clients[i]->Read();
      ASSERT_TRUE(res) << clients[i]->error();
      EXPECT_EQ(res->body, "/echo/" + std::to_string(round) + "/" + std::to_string(i));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values("handoff", "reuseport", "shared"));

TEST(ParseModeTest, KnowsTheThreeNamesOnly) {
  EXPECT_EQ(ParseMode("handoff"), Mode::kHandOff);
  EXPECT_EQ(ParseMode("reuseport"), Mode::kReusePort);
  EXPECT_EQ(ParseMode("shared"), Mode::kSharedContext);
  for (const char* other : {"", "Shared", "handoff ", "strand"}) {
    EXPECT_EQ(ParseMode(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace httpbench
