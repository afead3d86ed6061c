// HTTP/1.1 server on Boost.Beast (one coroutine per connection, keep-alive, no time-outs)
// and the router with its standard answers (exact and prefix patterns, clean-path and
// subtree redirects, 404, the "*" target).
//
// CONTRACT NOTE (to be replaced by the module's own header comment): the public shape that
// the handlers, the health server and the entry code against.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace httpserver {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The request's cancellation: fires when the client goes away or after the answer has
// been sent.
class Context {
 public:
  bool Cancelled() const;
  // Runs `fn` once when the context is cancelled (at once when it already is).
  void OnCancel(std::function<void()> fn);
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend class Server;
};

struct Request {
  std::string method;     // as sent, case kept
  std::string target;     // the request-target as sent
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", as sent
  std::shared_ptr<Context> context;

  // The first value under `name` after URL query decoding (percent-escapes and "+");
  // absent when missing. Callers treat an empty value as absent where they must.
  std::optional<std::string> Query(std::string_view name) const;
};

// The response being written. The handler sets the status and headers and writes the body;
// the server sends it all when the handler returns (HEAD answers never carry the body).
class Response {
 public:
  void SetHeader(std::string name, std::string value);  // replaces
  void DelHeader(std::string_view name);
  std::optional<std::string> Header(std::string_view name) const;
  // Sets the status; only the first call counts, and a Write sends 200 first if unset.
  void WriteHeader(int status);
  // Appends to the body; the first write fixes the status (200 unless set).
  void Write(std::string_view bytes);
};

using Handler = std::function<Task<void>(Response&, Request&)>;

// Writes the plain-text error reply: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no earlier Content-Length, body `message` + "\n".
void Error(Response& w, std::string_view message, int status);

class Router {
 public:
  // "/a/b" matches that path only; "/a/" matches every path under it.
  void Handle(std::string pattern, Handler handler);
  Task<void> Serve(Response& w, Request& r);
};

// The process-wide default router (the health routes live there).
Router& DefaultRouter();

// Listens on `addr` (":port", every interface) with one acceptor per I/O thread and serves
// `router` until listening or accepting fails; returns that error. Never returns otherwise.
errors::Error ListenAndServe(const std::string& addr, Router& router);
// The same as a coroutine, for a listener that runs as a task.
Task<errors::Error> ListenAndServeAsync(std::string addr, Router& router);

}  // namespace httpserver
