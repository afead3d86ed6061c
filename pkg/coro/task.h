// The coroutine type of every asynchronous operation in the tree.
//
// A coro::Task<T> is an Asio awaitable: it runs only when awaited (co_await) or spawned on an
// executor (boost::asio::co_spawn), and resumes on the executor of the coroutine that awaits
// it. One name for it keeps signatures across modules the same type and lets a module's
// header say "asynchronous" without naming Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace coro {

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace coro
