// The dashboard at /ui/: a page that draws the cost API's answers, served from memory.
//
// GET /ui/ answers the page; GET /ui/NAME one of the embedded files (assets.h). Any other
// method gets 405 "Method not allowed" (with Allow: GET) and any other name 404 "404 page
// not found", both as
// the API's plain-text error replies. Every file goes out with a Content-Security-Policy
// that lets the page load code and data from its own origin only.
#pragma once

#include "pkg/coro/task.h"
#include "pkg/httpserver/httpserver.h"

namespace ui {

// The pattern the dashboard is registered under; the router redirects "/ui" to it.
inline constexpr char kPattern[] = "/ui/";

coro::Task<void> ServeDashboard(httpserver::Response& res, httpserver::Request& req);

}  // namespace ui
