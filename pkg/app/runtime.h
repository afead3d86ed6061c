// The service's I/O threads: one io_context per thread, each run by its own thread.
//
// A listener hands each accepted connection to the next context, so a connection lives on
// one thread from accept to close. Objects shared across contexts (the ClickHouse pools, the
// health registry) hand work across them safely themselves.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace app {

class IoThreads {
 public:
  // The process-wide set, started on first use with one thread per CPU the process may
  // run on (at least two). Never stopped: the process ends by exiting.
  static IoThreads& Get();
  // How many threads Get() starts, known without starting them.
  static std::size_t DefaultSize();

  std::size_t Size() const;
  boost::asio::io_context& At(std::size_t i);
  // The contexts in turn, for spreading independent tasks.
  boost::asio::io_context& Next();

  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

 private:
  IoThreads();
  struct Impl;
  Impl* impl_;
};

}  // namespace app
