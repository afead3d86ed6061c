/*
 * Fills a list of io_contexts, starts one detached thread on each, then hands the contexts out by
 * index or in turn. The list is complete before the first thread starts and does not change after,
 * so Size, At and Next read it without a lock.
 */
#include "pkg/app/runtime.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace app {

namespace asio = boost::asio;

struct IoThreads::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<std::size_t> next{0};
};

IoThreads& IoThreads::Get() {
  // Leaked on purpose: threads run until the process exits.
  static IoThreads* threads = new IoThreads();
  return *threads;
}

std::size_t IoThreads::DefaultSize() {
  // As many threads as CPUs this process may run on (taskset, cpusets), at least two.
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::max<std::size_t>(2, n);
}

IoThreads::IoThreads() : impl_(new Impl) {
  const std::size_t n = DefaultSize();
  for (std::size_t i = 0; i < n; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return at once on a context with no work and its thread would
    // end.
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& ctx : impl_->contexts) {
    std::thread([c = ctx.get()] { c->run(); }).detach();
  }
}

std::size_t IoThreads::Size() const { return impl_->contexts.size(); }

asio::io_context& IoThreads::At(std::size_t i) { return *impl_->contexts[i % Size()]; }

asio::io_context& IoThreads::Next() {
  // At wraps the growing count: with 4 contexts, the sixth call fetches 5 and gets context 1.
  return At(impl_->next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace app
