// Token files as an operator writes them, the Authorization header as clients send it, a
// token revoked by editing the file while other threads check tokens, and the 401 answer
// from a real server, counted under the route it was meant for.
#include "pkg/auth/bearer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app/runtime.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/log_capture.h"

namespace auth {
namespace {

// Checks bearer-token checking in layers, from pure text up to a live server. ParseTokens and
// BearerToken run against tables of input, TokenFile against a temporary file that is rewritten
// under it, and RequireBearer against a server on a local port whose observer records each answer.
// TempFile gives a test a path of its own, and Requests carries results from the server's threads
// back to the test thread.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// Owns a file on disk for the length of a test; the destructor removes it, and a file that the
// test already removed is no error there.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/cost-tokens-XXXXXX";
    const int fd = mkstemp(name);
    // Only the name is needed, since Write opens the path afresh each time.
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  // Replaces the whole content, as an operator's edit would; the temporary stream closes at the
  // end of the statement, so the text is on file before a following Reload.
  void Write(std::string_view text) const { std::ofstream(path_, std::ios::trunc) << text; }

 private:
  std::string path_;
};

TEST(ParseTokensTest, LinesAsOperatorsWriteThem) {
  struct Case {
    std::string text;
    std::size_t tokens;  // 0: refused
    std::string error;
  };
  // Blanks, tabs and a carriage return around a token are dropped, and comment and blank lines are
  // skipped, so the second text yields just alpha and beta. An equals sign may only end a token:
  // "def==" passes, "ab=c" does not.
  const std::vector<Case> cases = {
      {"alpha\nbeta\n", 2, ""},
      {"# rotated 2026-01\n\n  alpha  \r\n\tbeta\n#gamma\n", 2, ""},
      {"abc-._~+/def==\n", 1, ""},
      {"no-newline-at-end", 1, ""},
      {"", 0, "it holds no token"},
      {"# only a comment\n\n", 0, "it holds no token"},
      {"alpha\nsecret with blanks\n", 0, "line 2 is not a bearer token"},
      {"alpha\nab=c\n", 0, "line 2 is not a bearer token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTokens(c.text);
    if (c.tokens == 0) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().Text().find(c.error), std::string::npos) << parsed.error().Text();
      // The refused line holds the word "secret"; the error may name its line number but must not
      // quote it.
      EXPECT_EQ(parsed.error().Text().find("secret"), std::string::npos) << "a line leaked";
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(parsed->size(), c.tokens);
    }
  }
}

TEST(BearerTokenTest, TheHeaderAsClientsSendIt) {
  // The scheme matches in either case and one or more spaces may follow it, but not a tab, and
  // nothing may come after the token.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER  abc=", "abc="},
      {"Basic YWxhZGRpbg==", {}},
      {"Bearer", {}},
      {"Bearer ", {}},
      {"Bearerabc", {}},
      {"Bearer abc def", {}},
      {"Bearer \"abc\"", {}},
      {"Bearer\tabc", {}},
      {"", {}},
  };
  for (const auto& [header, token] : cases) {
    SCOPED_TRACE(header);
    const std::optional<std::string_view> got = BearerToken(header);
    // The view is copied into a string so that both sides have one type and a mismatch prints
    // readably.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, token);
  }
}

TEST(TokenFileTest, ATokenRevokedByEditingTheFileIsRefusedAtOnce) {
  TempFile file;
  file.Write("# the team's tokens\nalpha-1\nbeta-2\n");
  auto tokens = TokenFile::Load(file.path());
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  const std::shared_ptr<TokenFile> t = *tokens;
  EXPECT_TRUE(t->Accepts("alpha-1"));
  EXPECT_TRUE(t->Accepts("beta-2"));
  // Near misses of "alpha-1": empty, a prefix, a longer text and other case, then a token the file
  // never held.
  for (const char* wrong : {"", "alpha", "alpha-12", "ALPHA-1", "gamma-3"}) {
    EXPECT_FALSE(t->Accepts(wrong)) << wrong;
  }
  EXPECT_FALSE(t->Reload().reloaded) << "nothing changed";

  // Other threads check tokens all the while.
  std::atomic<bool> stop{false};
  // The checkers only count refusals; the test thread judges the total after the join.
  std::atomic<int> beta_refused{0};
  std::vector<std::thread> checkers;
  // beta-2 is in the file before and after the edit, so no moment of the reload may refuse it.
  for (int i = 0; i < 4; ++i) {
    checkers.emplace_back([&] {
      while (!stop.load()) {
        if (!t->Accepts("beta-2")) beta_refused.fetch_add(1);
      }
    });
  }
  // Drops alpha-1, keeps beta-2 and adds gamma-3, which leaves a count of 2 again.
  file.Write("beta-2\ngamma-3\n");
  const TokenFile::Refresh r = t->Reload();
  EXPECT_TRUE(r.reloaded);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(t->Accepts("alpha-1")) << "the revoked token is still taken";
  EXPECT_TRUE(t->Accepts("gamma-3"));
  EXPECT_EQ(t->Count(), 2u);

  // A bad edit, and a file that went: each reported once, the tokens in force stay.
  file.Write("gamma-3\nnot a token\n");
  // One bad line refuses the whole file, even though its first line is a good token.
  TokenFile::Refresh bad = t->Reload();
  EXPECT_FALSE(bad.reloaded);
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error.Text().find(file.path() + ": line 2 is not a bearer token"),
            std::string::npos)
      << bad.error.Text();
  EXPECT_FALSE(t->Reload().error) << "the same bad file is reported again";
  // A missing file is a different failure from the bad line, so it is reported although an error
  // was reported just before.
  std::filesystem::remove(file.path());
  bad = t->Reload();
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error.Text().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(t->Accepts("gamma-3"));
  // The checkers loop until this is set, so it must come before the joins.
  stop.store(true);
  for (std::thread& c : checkers) c.join();
  EXPECT_EQ(beta_refused.load(), 0) << "a token in both sets was refused during the reload";
}

TEST(TokenFileTest, AFileThatCannotBeUsedAtStartFails) {
  TempFile file;
  // At start there is no earlier set to fall back on, so a file without tokens is an error here.
  for (const char* text : {"", "# none yet\n"}) {
    file.Write(text);
    auto tokens = TokenFile::Load(file.path());
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().Text(), file.path() + ": it holds no token");
  }
  auto missing = TokenFile::Load(file.path() + ".missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("cannot be read: No such file or directory"),
            std::string::npos);
}

// The observer's view of one answered request.
class Requests : public httpserver::Observer {
 public:
  void ConnectionOpened() override {}
  void ConnectionClosed() override {}
  // Called from the server's side while the test thread polls Done, hence the lock; the route is
  // copied because it arrives as a view.
  void RequestDone(std::string_view route, int status, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    done_.emplace_back(std::string(route), status);
  }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<std::pair<std::string, int>> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> done_;
};

TEST(RequireBearerTest, RequestsWithoutAGoodTokenGet401UnderTheirRoute) {
  TempFile file;
  file.Write("good-token\n");
  auto tokens = TokenFile::Load(file.path());
  ASSERT_TRUE(tokens.has_value());
  // Both live until the process ends: connections may outlast the test.
  auto* router = new httpserver::Router();
  auto requests = std::make_shared<Requests>();
  router->SetObserver(requests);
  // Counts runs of the inner handler, which shows that a refused request never reached it.
  std::atomic<int> served{0};
  ASSERT_FALSE(router->Handle(
      "/report",
      RequireBearer(*tokens, "cost",
                    [&served](httpserver::Response& res, httpserver::Request&) -> coro::Task<void> {
                      served.fetch_add(1);
                      res.Write("the report");
                      co_return;
                    })));
  // Port 0 lets the system pick a free port; the client asks for it through Port() after Listen.
  auto* server = new httpserver::Server("127.0.0.1:0", *router);
  ASSERT_FALSE(server->Listen());
  // Serving runs on an I/O thread, which leaves this thread free to block in the client.
  boost::asio::co_spawn(app::IoThreads::Get().At(0), server->Serve(), boost::asio::detached);

  struct Case {
    std::string headers;
    int status;
  };
  // Two Authorization headers are refused even when both hold the good token; the last case shows
  // that header name and scheme ignore case.
  const std::vector<Case> cases = {
      {"", 401},
      {"Authorization: Bearer wrong-token\r\n", 401},
      {"Authorization: Basic Z29vZC10b2tlbg==\r\n", 401},
      {"Authorization: Bearer good-token\r\nAuthorization: Bearer good-token\r\n", 401},
      {"Authorization: Bearer good-token\r\n", 200},
      {"authorization: bearer good-token\r\n", 200},
  };
  testutil::HttpClient client(server->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each headers text ends its own lines, so the final line break closes the header section,
    // also when the text is empty.
    auto res = client.RoundTrip("GET /report HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->Header("WWW-Authenticate"), "Bearer realm=\"cost\"");
      EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->body, "Unauthorized\n");
    } else {
      EXPECT_EQ(res->body, "the report");
    }
  }
  // Just the last two of the six cases carry a single good token.
  EXPECT_EQ(served.load(), 2);
  // The server tells the observer once the answer has gone.
  ASSERT_TRUE(testutil::Eventually([&] { return requests->Done().size() == cases.size(); }));
  const std::vector<std::pair<std::string, int>> done = requests->Done();
  ASSERT_EQ(done.size(), cases.size());
  // The requests went out one after another, so the observer's entries stand in the order of the
  // cases, refused ones under "/report" too.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(done[i], std::pair(std::string("/report"), cases[i].status));
  }
}

}  // namespace
}  // namespace auth
