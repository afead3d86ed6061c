// The router's rules and the answer helpers, run in-process without sockets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/httpserver/httpserver.h"

namespace httpserver {
namespace {

// Checks the parts of request handling that need no connection: path cleaning, query lookup, the
// state rules of a Response, the plain-text Error reply and the choice of a handler by path. The
// plain tests are mostly tables run through one function. The router tests share a fixture that
// registers recording handlers, then drives one request at a time through the router on a private
// io_context. They judge the outcome by the response, by the route left in the request and by the
// list of handlers that ran.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash survives only if the input itself ends in one: "/a/b/.." gives "/a", but
  // "/a/b/../" gives "/a/". Dots count only as a whole segment, so "..." and "..b" stay as they
  // are. A ".." at the root is dropped, as in "/../x" to "/x".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/cost/fleet", "/cost/fleet"},
      {"/cost/vin/", "/cost/vin/"},
      {"//", "/"},
      {"///cost///fleet///", "/cost/fleet/"},
      {"/cost//fleet", "/cost/fleet"},
      {"/./", "/"},
      {"/.", "/"},
      {"/cost/./fleet", "/cost/fleet"},
      {"/cost/fleet/.", "/cost/fleet"},
      {"/cost/fleet/./", "/cost/fleet/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/a/../b/../c", "/c"},
      {"/a/./b/.././c/", "/a/c/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/b./c..", "/a/b./c.."},
      {"/abc/def/../../..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
    // The cleaned form is a fixed point.
    EXPECT_EQ(CleanPath(c.want), c.want) << '"' << c.want << '"';
  }
}

TEST(RequestQueryTest, Table) {
  struct Case {
    std::string raw;
    std::string name;
    // nullopt means no usable pair has the name; an empty string means the name is there without a
    // value.
    std::optional<std::string> want;
  };
  // The first usable pair wins even when its value is empty, so "from=&from=b" gives "". Pairs
  // split at the first "=", and names are decoded before they are compared, which is why "%71=1"
  // answers to "q". The "%00" row needs an explicit length of 2, since a plain literal would end
  // at the zero byte.
  const Case cases[] = {
      {"", "from", std::nullopt},
      {"from=2024-01-01", "from", "2024-01-01"},
      {"from=a&from=b", "from", "a"},
      {"to=x&from=a&from=b", "from", "a"},
      {"from", "from", ""},
      {"from=", "from", ""},
      {"from=&from=b", "from", ""},
      {"a+b=c+d", "a b", "c d"},
      {"q=%2B1", "q", "+1"},
      {"q=1+%2B+2", "q", "1 + 2"},
      {"q=%41%42%43", "q", "ABC"},
      {"q=%e2%82%ac", "q", "\xe2\x82\xac"},
      {"q=%00x", "q", std::string("\0x", 2)},
      {"%71=1", "q", "1"},
      {"q=a=b", "q", "a=b"},
      {"q=%zz&q=ok", "q", "ok"},  // an invalid escape skips that pair only
      {"%zz=1&q=2", "q", "2"},
      {"q=%4", "q", std::nullopt},
      {"q=1;r=2", "q", std::nullopt},  // a pair with ";" is skipped whole
      {"q=1;r=2&q=3", "q", "3"},
      {"&&q=1&&", "q", "1"},
      {"Q=1", "q", std::nullopt},  // names are case-sensitive
      {"=1&q=2", "", "1"},
  };
  for (const Case& c : cases) {
    Request r;
    r.raw_query = c.raw;
    EXPECT_EQ(r.Query(c.name), c.want) << c.raw;
  }
}

TEST(ErrorTest, PlainTextReplyReplacesEarlierHeaders) {
  Response w;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Length", "1234");
  w.SetHeader("X-Kept", "yes");
  Error(w, "Method not allowed", 405);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Body(), "Method not allowed\n");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  // The old length described the replaced body: 1234 against the 19 bytes of the new one, newline
  // included.
  EXPECT_EQ(w.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(w.Header("X-Kept"), "yes");
}

TEST(ResponseTest, HeadersAreFixedWithTheStatus) {
  Response w;
  EXPECT_EQ(w.Status(), 200);
  w.SetHeader("A", "1");
  w.SetHeader("a", "2");  // replaces, whatever the case
  // A name with a space in it is no valid header name, so the call leaves no header behind.
  w.SetHeader("Bad Name", "x");
  // CR and LF each become a space, hence the two spaces expected below. The value stays on one
  // line and cannot start a header of its own.
  w.SetHeader("B", "line\r\nInjected: yes");
  EXPECT_EQ(w.Header("A"), "2");
  EXPECT_EQ(w.Header("Bad Name"), std::nullopt);
  EXPECT_EQ(w.Header("B"), "line  Injected: yes");
  // The first Write settles status 200 and the headers. Later changes to either are ignored
  // without an error, while the body can still grow.
  w.Write("body");
  EXPECT_EQ(w.Status(), 200);
  w.WriteHeader(500);  // too late
  w.SetHeader("C", "3");
  w.DelHeader("A");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header("C"), std::nullopt);
  EXPECT_EQ(w.Header("A"), "2");
  w.Write(" more");
  EXPECT_EQ(w.Body(), "body more");

  // Reset also lifts the commitment made by the first Write; otherwise the WriteHeader below would
  // be ignored and the status would stay 200.
  w.Reset();
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Header("A"), std::nullopt);
  w.WriteHeader(42);  // not a status
  EXPECT_EQ(w.Status(), 500);
}

// A router with the cost API's shape whose handlers say which of them ran.
class RouterTest : public ::testing::Test {
 protected:
  // Two patterns lie beneath "/cost/vin/", one a subtree and one exact, so that several patterns
  // can match one path. Handle returns an error that tests true on refusal, so ASSERT_FALSE means
  // the pattern was accepted.
  void SetUp() override {
    for (const char* p : {"/cost/vin/", "/cost/fleet", "/cost/summary", "/cost/comparison",
                          "/cost/vin/special/", "/cost/vin/exact"}) {
      ASSERT_FALSE(router_.Handle(p, Recorder(p)));
    }
  }

  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine frame:
  // the stored Handler must outlive every task it starts. Here the fixture owns the router, and
  // each task ends before ServeRequest returns.
  Handler Recorder(std::string name) {
    return [this, name](Response& res, Request& req) -> coro::Task<void> {
      ran_.push_back(name + " " + req.path);
      res.Write("handled by " + name);
      co_return;
    };
  }

  // Returns a reference to the shared response_, which the next call resets, so read it before
  // serving again. request_ is replaced as well, and its route can be read until then.
  Response& ServeRequest(const std::string& method, const std::string& path,
                         const std::string& query = "") {
    request_ = Request{};
    request_.method = method;
    request_.path = path;
    request_.target = path + (query.empty() ? "" : "?" + query);
    request_.raw_query = query;
    response_.Reset();
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, router_.Serve(response_, request_), boost::asio::detached);
    // Returns once the spawned coroutine has finished, so the response is complete when the caller
    // sees it.
    ctx.run();
    return response_;
  }

  Router router_;
  Request request_;
  Response response_;
  std::vector<std::string> ran_;
};

TEST_F(RouterTest, LongestPatternWins) {
  struct Case {
    const char* path;
    const char* handler;  // nullptr: the router's 404
  };
  // A pattern ending in "/" takes everything beneath it; any other matches only its exact path. So
  // "/cost/vin/exact/" falls back to "/cost/vin/", while "/cost/fleet/" has no subtree to fall
  // back to and gets 404. Case matters.
  const Case cases[] = {
      {"/cost/vin/", "/cost/vin/"},
      {"/cost/vin/ABC", "/cost/vin/"},
      {"/cost/vin/ABC/def/", "/cost/vin/"},
      {"/cost/vin/specials", "/cost/vin/"},
      {"/cost/vin/special/", "/cost/vin/special/"},
      {"/cost/vin/special/x", "/cost/vin/special/"},
      {"/cost/vin/exact", "/cost/vin/exact"},
      {"/cost/vin/exact/", "/cost/vin/"},
      {"/cost/vin/exactly", "/cost/vin/"},
      {"/cost/vin/a b", "/cost/vin/"},
      {"/cost/fleet", "/cost/fleet"},
      {"/cost/summary", "/cost/summary"},
      {"/cost/comparison", "/cost/comparison"},
      {"/cost/fleet/", nullptr},
      {"/cost/fleets", nullptr},
      {"/cost/Fleet", nullptr},
      {"/Cost/vin/ABC", nullptr},
      {"/cost", nullptr},
      {"/", nullptr},
  };
  for (const Case& c : cases) {
    ran_.clear();
    for (const char* method : {"GET", "POST", "HEAD", "BREW"}) {
      Response& w = ServeRequest(method, c.path);
      if (c.handler == nullptr) {
        EXPECT_EQ(w.Status(), 404) << c.path;
        EXPECT_EQ(w.Body(), "404 page not found\n") << c.path;
      } else {
        // HEAD shows the full body here too: the router leaves it in place, and the server's Send
        // clears it when the answer goes out.
        EXPECT_EQ(w.Body(), std::string("handled by ") + c.handler) << method << " " << c.path;
      }
    }
    if (c.handler != nullptr) {
      // Every method reaches the handler, with the path as routed.
      EXPECT_EQ(ran_.size(), 4u) << c.path;
      // A failed EXPECT does not stop the test, and front() on an empty vector is undefined.
      if (!ran_.empty()) {
        EXPECT_EQ(ran_.front(), std::string(c.handler) + " " + c.path);
      }
    }
  }
}

TEST_F(RouterTest, RedirectsAreTheRoutersOwn) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
    const char* content_type;  // nullptr: none
    // Here nullptr means the body is not checked, unlike content_type, where it means the header
    // must be absent.
    const char* body;
  };
  const char* html = "text/html; charset=utf-8";
  // GET gets a link as its body, HEAD only the content type, other methods neither. The path is
  // percent-encoded again, but in the query only non-ASCII bytes are; the link is HTML-escaped on
  // top, so "&" becomes "&amp;". Cleaning redirects even when no pattern matches the result, as
  // with "/a b//c%".
  const Case cases[] = {
      {"GET", "/cost/vin", "", "/cost/vin/", html,
       "<a href=\"/cost/vin/\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/cost/vin", "", "/cost/vin/", html, ""},
      {"POST", "/cost/vin", "", "/cost/vin/", nullptr, ""},
      {"GET", "/cost/vin/special", "a=1", "/cost/vin/special/?a=1", html, nullptr},
      {"GET", "/cost//vin", "", "/cost/vin/", html, nullptr},
      {"GET", "/cost/vin/x/../../fleet", "limit=2", "/cost/fleet?limit=2", html, nullptr},
      {"GET", "/cost/vin/<b>//", "x=\"&'", "/cost/vin/%3Cb%3E/?x=\"&'", html,
       "<a href=\"/cost/vin/%3Cb%3E/?x=&#34;&amp;&#39;\">Moved Permanently</a>.\n\n"},
      {"GET", "/a b//c%", "", "/a%20b/c%25", html, nullptr},
      {"GET", "/\xc3\xa9//", "q=\xc3\xa9", "/%C3%A9/?q=%C3%A9", html, nullptr},
      {"PUT", "//", "", "/", nullptr, ""},
  };
  for (const Case& c : cases) {
    ran_.clear();
    Response& w = ServeRequest(c.method, c.path, c.query);
    EXPECT_EQ(w.Status(), 301) << c.method << " " << c.path;
    EXPECT_EQ(w.Header("Location"), c.location) << c.path;
    EXPECT_EQ(w.Header("Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt)
        << c.method << " " << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(w.Body(), c.body) << c.path;
    }
    EXPECT_TRUE(ran_.empty()) << c.path;
  }
}

// The route a request is counted under: the pattern that answered it, for a redirect the
// one the new path matches, and none for the router's 404 or a redirect to no route.
TEST_F(RouterTest, RouteNamesThePatternThatAnswered) {
  struct Case {
    const char* path;
    const char* route;
  };
  const Case cases[] = {
      {"/cost/vin/ABC", "/cost/vin/"},
      {"/cost/vin/special/x", "/cost/vin/special/"},
      {"/cost/vin/exact", "/cost/vin/exact"},
      {"/cost/fleet", "/cost/fleet"},
      {"/cost/vin", "/cost/vin/"},                  // to the subtree
      {"/cost/vin/special", "/cost/vin/special/"},  // to the longer subtree
      {"/cost//fleet", "/cost/fleet"},              // cleaned
      {"/cost/vin/x/../../summary", "/cost/summary"},
      {"/cost//nothing", ""},  // cleaned, then no route
      {"/cost/fleet/", ""},
      {"/nope", ""},
  };
  for (const Case& c : cases) {
    ServeRequest("GET", c.path);
    // The server passes this field to the observer when a request is done, so it must hold the
    // registered pattern and not the client's path.
    EXPECT_EQ(request_.route, c.route) << c.path;
  }
}

TEST_F(RouterTest, ConnectIsNotCleanedAndStarIsRefused) {
  // SplitTarget gives a CONNECT in authority form an empty path, so the router has to cope with
  // one.
  EXPECT_EQ(ServeRequest("CONNECT", "").Status(), 404);
  EXPECT_EQ(ServeRequest("CONNECT", "/cost//fleet").Status(), 404)
      << "CONNECT paths are not cleaned";
  // Only cleaning is skipped for CONNECT; the redirect that adds a subtree's slash still applies.
  EXPECT_EQ(ServeRequest("CONNECT", "/cost/vin").Header("Location"), "/cost/vin/");

  request_ = Request{};
  request_.method = "OPTIONS";
  request_.target = "*";
  request_.path = "*";
  response_.Reset();
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, router_.Serve(response_, request_), boost::asio::detached);
  ctx.run();
  EXPECT_EQ(response_.Status(), 400);
  EXPECT_EQ(response_.Body(), "");
  EXPECT_EQ(request_.route, "");
  // ServeOne looks for "close" in this header when it decides whether to keep the connection.
  EXPECT_EQ(response_.Header("Connection"), "close");
  EXPECT_EQ(response_.Header("Content-Type"), std::nullopt);
}

TEST_F(RouterTest, HandleRefusesBadAndRepeatedPatterns) {
  auto noop = [](Response&, Request&) -> coro::Task<void> { co_return; };
  EXPECT_EQ(router_.Handle("", noop).Text(), "invalid pattern \"\": must begin with \"/\"");
  EXPECT_EQ(router_.Handle("cost", noop).Text(), "invalid pattern \"cost\": must begin with \"/\"");
  EXPECT_EQ(router_.Handle("/cost/fleet", noop).Text(), "multiple registrations for /cost/fleet");
  EXPECT_EQ(router_.Handle("/cost/vin/", noop).Text(), "multiple registrations for /cost/vin/");
  // The pattern is valid and new, so only the empty Handler can be the reason. It must not be
  // recorded, or the registration of "/x" further down would count as a repeat.
  EXPECT_EQ(router_.Handle("/x", Handler()).Text(), "no handler for pattern /x");
  // The refusals changed nothing.
  EXPECT_EQ(ServeRequest("GET", "/cost/fleet").Body(), "handled by /cost/fleet");
  EXPECT_EQ(ServeRequest("GET", "/x").Status(), 404);
  // A new pattern works at once.
  EXPECT_FALSE(router_.Handle("/x", noop));
  // noop writes nothing, so 200 is the default status of an untouched Response; it shows that the
  // router's 404 no longer applies.
  EXPECT_EQ(ServeRequest("GET", "/x").Status(), 200);
}

}  // namespace
}  // namespace httpserver
