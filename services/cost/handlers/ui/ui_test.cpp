/*
 * Runs the dashboard's handler on hand-built requests, without a router or a socket, and checks
 * files, error replies and the page's own links. Get drives one request to its end and copies what
 * the tests need into an Answer. The build must define COST_SOURCE_DIR and COST_CHARTJS as string
 * literals, and the files they lead to must still be as they were when the binary was built.
 */
#include "services/cost/handlers/ui/ui.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "services/cost/handlers/ui/assets.h"

namespace ui {
namespace {

// Binary mode keeps the bytes unchanged. The check does not stop the test: a file that cannot be
// opened is reported and gives an empty string, so the comparison that follows fails as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A header that was not set is held as an empty string.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string csp;
  std::string allow;
  std::string body;
};

Answer Get(const std::string& path, const std::string& method = "GET") {
  httpserver::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  httpserver::Response w;
  boost::asio::io_context ctx;
  // This only queues the coroutine; it runs inside ctx.run(), which returns once no work is left.
  // `w` and `r` are passed by reference and must live until then, and `w` is read only afterwards.
  boost::asio::co_spawn(ctx, ServeDashboard(w, r), boost::asio::detached);
  ctx.run();
  return {w.Status(), w.Header("Content-Type").value_or(""),
          w.Header("Content-Security-Policy").value_or(""), w.Header("Allow").value_or(""),
          w.Body()};
}

// What the binary serves is byte for byte what was in the tree (and Debian's Chart.js) when
// it was built, under the type a browser needs to run or apply it.
TEST(DashboardTest, ServesEveryFileAsBuilt) {
  const std::string src = COST_SOURCE_DIR "/services/cost/handlers/ui/";
  struct Case {
    const char* path;
    std::string file;
    const char* type;
  };
  // The first two rows share a file because an empty name means index.html.
  const Case cases[] = {
      {"/ui/", src + "index.html", "text/html; charset=utf-8"},
      {"/ui/index.html", src + "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", src + "app.js", "text/javascript; charset=utf-8"},
      {"/ui/app.css", src + "app.css", "text/css; charset=utf-8"},
      {"/ui/chart.js", COST_CHARTJS, "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const Answer a = Get(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    // EXPECT_TRUE on the comparison keeps whole files out of the failure message.
    EXPECT_TRUE(a.body == ReadFile(c.file)) << c.path << " differs from " << c.file;
    EXPECT_NE(a.csp.find("connect-src 'self'"), std::string::npos) << c.path << ": " << a.csp;
  }
  // Five rows above name four files; embedding another fails here until the count, and with it the
  // table, is looked at again.
  EXPECT_EQ(Assets().size(), 4u);
  EXPECT_EQ(Assets().front().name, "index.html");
}

TEST(DashboardTest, OtherNamesAndMethodsGetTheApiErrors) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The prefix is removed once, so "/ui/ui/app.js" looks up "ui/app.js" and finds nothing.
  // "/other/app.js" reaches the handler's own prefix check because no router stands in front.
  // Methods are compared exactly, which refuses "get".
  const Case cases[] = {
      {"GET", "/ui/missing.js", 404, "404 page not found\n"},
      {"GET", "/ui/app.js/", 404, "404 page not found\n"},
      {"GET", "/ui/APP.JS", 404, "404 page not found\n"},
      {"GET", "/ui/ui/app.js", 404, "404 page not found\n"},
      {"GET", "/other/app.js", 404, "404 page not found\n"},
      {"POST", "/ui/", 405, "Method not allowed\n"},
      {"HEAD", "/ui/app.js", 405, "Method not allowed\n"},
      {"get", "/ui/", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    const Answer a = Get(c.path, c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.method << " " << c.path;
    EXPECT_EQ(a.allow, c.status == 405 ? "GET" : "") << c.method << " " << c.path;
  }
}

// The page loads nothing from another host: every src and href is one of the embedded
// files, a fragment or a data: URL.
TEST(DashboardTest, PageRefersOnlyToItsOwnFiles) {
  const std::string page = std::string(FindAsset("")->body);
  // The "re" delimiter is needed because the pattern contains )" and would end a plain raw string
  // there. Only double-quoted attributes match.
  const std::regex ref(R"re((?:src|href)="([^"]*)")re");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    const std::string url = (*it)[1];
    seen.insert(url);
    if (url.starts_with("#") || url.starts_with("data:")) continue;
    // Links must be bare names such as "app.js", relative to /ui/; "/ui/app.js" or a full address
    // finds no asset.
    EXPECT_NE(FindAsset(url), nullptr) << "the page refers to " << url;
  }
  // Without this the loop would also pass if the pattern matched nothing.
  EXPECT_TRUE(seen.count("app.js") && seen.count("chart.js") && seen.count("app.css"));
}

}  // namespace
}  // namespace ui
