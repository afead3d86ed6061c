#include "pkg/httpserver/connection.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>

#include "pkg/httpserver/request_parser.h"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The most a connection holds: a header section just short of the limit and one more read.
constexpr std::size_t kMaxHeld = kMaxHeaderBytes + kReadSize;

}  // namespace

bool Hold(Connection& c, const char* data, std::size_t n) {
  if (c.begin > 0) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(c.begin));
    c.begin = 0;
  }
  const std::size_t need = c.pending.size() + n;
  if (need > c.pending.capacity()) {
    const std::size_t capacity = std::max(need, std::min(c.pending.capacity() * 2, kMaxHeld));
    if (!UnfinishedRequests().Take(capacity - c.charged)) return false;
    c.pending.reserve(capacity);
    c.charged = capacity;
  }
  c.pending.insert(c.pending.end(), data, data + n);
  return true;
}

coro::Task<error_code> ReadSome(std::shared_ptr<Connection> c, std::size_t& n) {
  for (;;) {
    n = 0;
    if (c->timed_out) co_return asio::error::timed_out;
    error_code ec;
    n = c->socket.read_some(asio::buffer(Scratch(), kReadSize), ec);
    if (ec != asio::error::would_block) co_return ec;
    auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_read, kUseTuple);
    if (c->timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
  }
}

coro::Task<void> ServeRequests(std::shared_ptr<Connection> c);

}  // namespace httpserver
