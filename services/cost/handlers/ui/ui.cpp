#include "services/cost/handlers/ui/ui.h"

#include <string_view>

#include "services/cost/handlers/ui/assets.h"

namespace ui {

namespace {

// The page talks to its own origin only; the policy makes the browser hold it to that, so a
// change that reached for another host would fail in every browser at once.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace

const Asset* FindAsset(std::string_view name) {
  if (name.empty()) name = "index.html";
  for (const Asset& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

coro::Task<void> ServeDashboard(httpserver::Response& res, httpserver::Request& req) {
  if (req.method != "GET") {
    res.SetHeader("Allow", "GET");
    httpserver::Error(res, "Method not allowed", 405);
    co_return;
  }
  const std::string_view path = req.path;
  const std::string_view prefix = kPattern;
  const Asset* asset = path.starts_with(prefix) ? FindAsset(path.substr(prefix.size())) : nullptr;
  if (asset == nullptr) {
    httpserver::Error(res, "404 page not found", 404);
    co_return;
  }
  res.SetHeader("Content-Type", asset->content_type);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  // The files change with the binary; a browser asks again rather than keep an old page.
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  res.Write(asset->body);
}

}  // namespace ui
