// The connection loop: read a request, hand it to the router, send the answer, and again
// until the connection closes, parking the connection between requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "pkg/coro/task.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/tls/tls.h"

namespace httpserver {

// Serves one accepted socket until the connection closes. `open`, when not null, is the
// listener's count of open connections, which the connection leaves when it closes. With
// `tls`, the connection speaks HTTPS with a session made from it.
coro::Task<void> ServeSocket(boost::asio::ip::tcp::socket socket, Router& router, Limits limits,
                             std::shared_ptr<std::atomic<std::size_t>> open,
                             std::shared_ptr<tls::Context> tls);

}  // namespace httpserver
