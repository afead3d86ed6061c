/*
 * Maps request paths to handlers. Handle builds a new table from the current one and publishes it
 * through an atomic pointer, so Serve can read without a lock while patterns are being added.
 * Serve first redirects paths that are not in clean form or lack a subtree's final slash, then
 * looks for an exact pattern, then for the longest subtree that contains the path. The route it
 * records is the matching pattern. Old tables and observers are kept, since running requests may
 * still use them.
 */
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <utility>

#include "pkg/httpserver/httpserver.h"

namespace httpserver {

namespace urls = boost::urls;

// Not changed once published: readers go through it without a lock, so a new pattern needs a new
// table.
struct Router::Table {
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> exact;     // patterns without a trailing slash
  std::vector<Entry> subtrees;  // patterns ending in "/", longest first
};

namespace {

// What a path keeps unescaped in a Location: the unreserved characters, the sub-delimiters
// that carry no meaning in a path here, ":", "@" and "/".
constexpr urls::grammar::lut_chars kPathChars =
    urls::unreserved_chars + urls::grammar::lut_chars("$&+,/:;=@");

// Whether CleanPath(path) == path, without building the cleaned path.
bool IsClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t i = 1;
  while (true) {
    const std::size_t slash = path.find('/', i);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(i, last ? std::string_view::npos : slash - i);
    // Checked before the end test, so a final "." or ".." counts as unclean too.
    if (segment == "." || segment == "..") return false;
    if (last) return true;
    // An empty segment is fine only at the end: "/a/" is clean, "/a//b" is not.
    if (segment.empty()) return false;
    i = slash + 1;
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes only bytes from 0x80 up, so "é" in UTF-8 becomes "%C3%A9" and existing escapes are not
// encoded twice.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The 301 answer pointing at the decoded path `path` with the request's query.
void Redirect(Response& res, const Request& req, std::string_view path) {
  // The path is in decoded form, so "%" and "?" in it are escaped as well: "/a b" becomes
  // "/a%20b", and no "?" from the path can start a query.
  std::string location = urls::encode(urls::string_view(path.data(), path.size()), kPathChars);
  if (!req.raw_query.empty()) absl::StrAppend(&location, "?", req.raw_query);
  // The query was appended as received and may still hold raw non-ASCII bytes.
  location = HexEscapeNonAscii(location);
  const bool get = req.method == "GET";
  res.SetHeader("Location", location);
  // HEAD gets the same headers as GET, but only GET gets the short page.
  if (get || req.method == "HEAD") res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.WriteHeader(301);
  if (get)
    res.Write(absl::StrCat("<a href=\"", HtmlEscape(location), "\">Moved Permanently</a>.\n\n"));
}

// Whether `path` names a subtree pattern without its slash (and is no pattern itself).
bool IsSubtreeRoot(const Router::Table& t, std::string_view path) {
  // With the pattern "/img/", the path "/img" qualifies, as 5 == 4 + 1. An exact pattern "/img"
  // takes precedence and prevents the redirect.
  if (path.empty() || path.back() == '/') return false;
  for (const auto& e : t.exact) {
    if (e.pattern == path) return false;
  }
  for (const auto& e : t.subtrees) {
    if (e.pattern.size() == path.size() + 1 && e.pattern.starts_with(path)) return true;
  }
  return false;
}

const Router::Table::Entry* Match(const Router::Table& t, std::string_view path) {
  for (const auto& e : t.exact) {
    if (e.pattern == path) return &e;
  }
  // The longest pattern comes first, so the first prefix found is the most specific one.
  for (const auto& e : t.subtrees) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

std::string_view PatternOf(const Router::Table& t, std::string_view path) {
  const Router::Table::Entry* e = Match(t, path);
  return e != nullptr ? std::string_view(e->pattern) : std::string_view();
}

}  // namespace

// Rebuilds the path segment by segment: "/a/./b//../c/" grows to "/a", then "/a/b", falls back to
// "/a" at "..", and ends as "/a/c/". The result begins with "/" even when the input does not.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      // Cuts off the last segment with its slash. The length stays at least 1, so ".." at the root
      // leaves "/".
      out.resize(std::max<std::size_t>(1, out.rfind('/')));
    } else if (segment != ".") {
      if (out.size() > 1) out += '/';
      out += segment;
    }
    i = end;
  }
  // A final slash is kept because it tells a subtree from an exact path.
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

Router::Router() = default;
Router::~Router() = default;

// Pairs with the release store in Handle: whoever sees the new pointer also sees the finished
// table.
const Router::Table* Router::table() const { return table_.load(std::memory_order_acquire); }

errors::Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return errors::New(absl::StrCat("invalid pattern \"", pattern, "\": must begin with \"/\""));
  }
  if (!handler) return errors::New(absl::StrCat("no handler for pattern ", pattern));
  // Serializes writers, so two calls cannot copy the same table and lose one of the patterns.
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_unique<Table>();
  if (const Table* current = table()) *next = *current;
  const bool subtree = pattern.back() == '/';
  auto& list = subtree ? next->subtrees : next->exact;
  // One list is enough to search, since the final slash decides the list: "/a" and "/a/" can both
  // be registered. On a duplicate the copy is dropped and the published table stays as it was.
  for (const auto& e : list) {
    if (e.pattern == pattern)
      return errors::New(absl::StrCat("multiple registrations for ", pattern));
  }
  list.push_back({std::move(pattern), std::move(handler)});
  std::stable_sort(next->subtrees.begin(), next->subtrees.end(),
                   [](const Table::Entry& a, const Table::Entry& b) {
                     return a.pattern.size() > b.pattern.size();
                   });
  table_.store(next.get(), std::memory_order_release);
  // Requests in flight may still read the older tables; they live as long as the router.
  tables_.push_back(std::move(next));
  return {};
}

coro::Task<void> Router::Serve(Response& res, Request& r) {
  if (r.target == "*") {
    res.SetHeader("Connection", "close");
    res.WriteHeader(400);
    co_return;
  }
  // Lets a router without patterns take the ordinary way through the checks below.
  static const Table kEmpty;
  const Table* current = table();
  const Table& t = current != nullptr ? *current : kEmpty;
  // CONNECT names an authority, not a path: it is not cleaned.
  if (r.method != "CONNECT" && !IsClean(r.path)) {
    std::string cleaned = CleanPath(r.path);
    // Both corrections go into one redirect: with the pattern "/img/", the path "//img" is sent
    // straight to "/img/".
    if (IsSubtreeRoot(t, cleaned)) cleaned += '/';
    r.route = PatternOf(t, cleaned);
    Redirect(res, r, cleaned);
    co_return;
  }
  if (IsSubtreeRoot(t, r.path)) {
    const std::string subtree = absl::StrCat(r.path, "/");
    r.route = PatternOf(t, subtree);
    Redirect(res, r, subtree);
    co_return;
  }
  // An empty path finds nothing here, as patterns begin with "/", and ends in the 404.
  const Table::Entry* entry = Match(t, r.path);
  if (entry == nullptr) {
    Error(res, "404 page not found", 404);
    co_return;
  }
  // Set before the handler runs, so the handler can already see it.
  r.route = entry->pattern;
  co_await entry->handler(res, r);
}

void Router::SetObserver(std::shared_ptr<Observer> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null observer switches reporting off for those who read the pointer later.
  observer_.store(observer.get(), std::memory_order_release);
  // Connections that read the older one go on using it: it is kept.
  if (observer) observers_.push_back(std::move(observer));
}

Router& DefaultRouter() {
  // Leaked on purpose: handlers may run until the process exits.
  static Router* router = new Router();
  return *router;
}

}  // namespace httpserver
