#include "pkg/health/health.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/uchar.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "pkg/coro/waker.h"
#include "pkg/health/alloc_counters.h"
#include "pkg/health/process_threads.h"
#include "pkg/logger/logger.h"
#include "pkg/text/utf8.h"

namespace health {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kOK:
      return "OK";
    case Status::kPartiallyAvailable:
      return "partially available";
    case Status::kUnavailable:
      return "unavailable";
  }
  return "unavailable";
}

// ---------------------------------------------------------------------------------------
// The report's JSON form.

void WriteJSON(json::Writer& w, const Check& c) {
  w.BeginObject();
  w.Key("status").String(StatusText(c.status));
  w.Key("timestamp").Time(c.timestamp);
  if (!c.failures.empty()) {
    w.Key("failures").BeginObject();
    for (const auto& [name, outcome] : c.failures) w.Key(name).String(outcome);
    w.EndObject();
  }
  const System& s = c.system;
  w.Key("system").BeginObject();
  w.Key("version").String(s.version);
  w.Key("goroutines_count").Int(s.thread_count);
  w.Key("total_alloc_bytes").Int(s.total_alloc_bytes);
  w.Key("heap_objects_count").Int(s.heap_objects_count);
  w.Key("alloc_bytes").Int(s.alloc_bytes);
  if (s.redis_stats) {
    const RedisStats& r = *s.redis_stats;
    w.Key("redis_stats").BeginObject();
    w.Key("ActiveCount").Int(r.active_count);
    w.Key("IdleCount").Int(r.idle_count);
    w.Key("WaitCount").Int(r.wait_count);
    w.Key("WaitDuration").Int(absl::ToInt64Nanoseconds(r.wait_duration));
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

std::expected<std::string, errors::Error> Encode(const Check& c) {
  return json::Encode([&](json::Writer& w) {
    w.Reserve(256);
    WriteJSON(w, c);
  });
}

// ---------------------------------------------------------------------------------------
// Process metrics.

namespace {

std::string BuildVersion() {
#if defined(__clang__)
  std::string v = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string v = "gcc " __VERSION__;
#else
  std::string v = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  absl::StrAppend(&v, ", libc++ ", _LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  absl::StrAppend(&v, ", libstdc++ ", __GLIBCXX__);
#endif
  return v;
}

}  // namespace

System NewSystemMetrics() {
  static const std::string kVersion = BuildVersion();
  AllocCounters mem = ReadAllocCounters();
  int64_t threads = LiveThreads();
  System s;
  s.version = kVersion;
  s.thread_count = threads < 1 ? 1 : threads;
  s.total_alloc_bytes = mem.total_alloc_bytes;
  s.heap_objects_count = mem.heap_objects;
  s.alloc_bytes = mem.alloc_bytes;
  return s;
}

// ---------------------------------------------------------------------------------------
// The registry.

namespace {

// Letters, marks, numbers, punctuation and symbols.
bool IsPrintable(char32_t cp) {
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

// `name` between double quotes: quote and backslash escaped, \a \b \f \n \r \t \v, other
// control bytes and bytes outside valid UTF-8 as \xhh, other unprintable code points as
// \uhhhh or \Uhhhhhhhh; printable characters (letters, marks, numbers, punctuation,
// symbols, the ASCII space) as they are.
std::string Quote(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    const auto [cp, len] = text::DecodeUTF8(name);
    if (len == 0) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned char>(name[0]));
      name.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp == ' ' || (cp > ' ' && cp < 0x7F) || (cp >= 0x80 && IsPrintable(cp))) {
          out.append(name.substr(0, len));
        } else if (cp < ' ' || cp == 0x7F) {
          absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          absl::StrAppendFormat(&out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          absl::StrAppendFormat(&out, "\\U%08x", static_cast<unsigned>(cp));
        }
    }
    name.remove_prefix(len);
  }
  out += '"';
  return out;
}

// The result queue: room for every selected check, so Push never waits.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t n) { items_.reserve(n); }
  void Push(CheckResponse r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    wake_.Wake();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.Wake();
  }
  // The next outcome in order of arrival; absent once the queue is closed and drained.
  coro::Task<std::optional<CheckResponse>> Receive() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (next_ < items_.size()) co_return std::move(items_[next_++]);
        if (closed_) co_return std::nullopt;
      }
      co_await wake_.Wait();
    }
  }

 private:
  std::mutex mu_;
  coro::Waker wake_;
  std::vector<CheckResponse> items_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// The counter of outstanding per-check tasks.
class PendingCount {
 public:
  explicit PendingCount(std::size_t n) : n_(n) {}
  void Done() {
    if (n_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_.Wake();
  }
  coro::Task<void> WaitZero() {
    while (n_.load(std::memory_order_acquire) != 0) co_await wake_.Wait();
  }

 private:
  std::atomic<std::size_t> n_;
  coro::Waker wake_;
};

// The hand-over from a runner to its per-check task: whichever of the runner's result and
// the time-out comes first wakes the per-check task. Once that task has stopped waiting,
// `abandoned` tells the runner to drop its result.
struct HandOver {
  std::mutex mu;
  std::optional<errors::Error> result;
  bool abandoned = false;
  coro::Waker wake;
};

Clock::time_point Deadline(absl::Duration timeout) {
  Clock::time_point now = Clock::now();
  if (timeout <= absl::ZeroDuration()) return now;
  auto left = std::chrono::duration_cast<Clock::duration>(Clock::time_point::max() - now);
  if (timeout >= absl::FromChrono(left)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(timeout));
}

// Runs the check to its end. `check` lives in this frame so that a lambda's captures stay
// alive for as long as the coroutine it made runs.
coro::Task<void> Runner(Context ctx, CheckFunc check, std::shared_ptr<HandOver> h) {
  errors::Error err;
  if (!check) {
    err = errors::New("health check has no check function");
  } else {
    try {
      err = co_await check(std::move(ctx));
    } catch (const std::exception& e) {
      err = errors::New(absl::StrCat("health check threw: ", e.what()));
    } catch (...) {
      err = errors::New("health check threw");
    }
  }
  {
    std::lock_guard lock(h->mu);
    if (h->abandoned) co_return;  // the time-out came first: the result is dropped
    h->result = std::move(err);
  }
  h->wake.Wake();
}

// Races one check against its time-out and delivers exactly one outcome.
coro::Task<void> PerCheck(Config config, std::shared_ptr<ResultQueue> queue,
                          std::shared_ptr<PendingCount> pending, errors::Error err_timeout) {
  struct DoneOnExit {
    PendingCount& p;
    ~DoneOnExit() { p.Done(); }
  } done{*pending};

  auto ex = co_await asio::this_coro::executor;
  auto h = std::make_shared<HandOver>();
  const Clock::time_point deadline = Deadline(config.timeout);
  asio::co_spawn(ex, Runner(Context().WithDeadline(deadline), config.check, h), asio::detached);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([h](const boost::system::error_code& ec) {
    if (!ec) h->wake.Wake();
  });
  co_await h->wake.Wait();
  errors::Error outcome;
  {
    std::lock_guard lock(h->mu);
    if (h->result) {
      outcome = std::move(*h->result);
    } else {
      h->abandoned = true;
      outcome = err_timeout;
    }
  }
  timer.cancel();
  queue->Push(CheckResponse{std::move(config), std::move(outcome)});
}

coro::Task<void> Closer(std::shared_ptr<PendingCount> pending, std::shared_ptr<ResultQueue> queue) {
  co_await pending->WaitZero();
  queue->Close();
}

}  // namespace

// The registered checks as one published value.
struct Health::Checks {
  std::map<std::string, Config> by_name;
  bool with_info = false;  // some check has an Info callback
};

// What one measurement found.
struct Health::Outcome {
  Status status = Status::kOK;
  std::map<std::string, std::string> failures;
};

// One measurement in flight and the probes that wait for its outcome.
class Health::Flight {
 public:
  // The outcome, once the measurement has ended.
  coro::Task<Outcome> Wait() {
    auto waker = std::make_shared<coro::Waker>();
    {
      std::lock_guard lock(mu_);
      if (done_) co_return outcome_;
      waiters_.push_back(waker);
    }
    co_await waker->Wait();
    std::lock_guard lock(mu_);
    co_return outcome_;
  }

  void Finish(Outcome outcome) {
    std::vector<std::shared_ptr<coro::Waker>> waiters;
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->Wake();
  }

  std::size_t probes = 0;  // waiting for it; under the registry's lock

 private:
  std::mutex mu_;
  bool done_ = false;
  Outcome outcome_;
  std::vector<std::shared_ptr<coro::Waker>> waiters_;
};

Health::Health() : checks_(std::make_shared<const Checks>()) {}

std::expected<std::shared_ptr<Health>, errors::Error> New(std::vector<Option> options) {
  std::shared_ptr<Health> h(new Health());
  for (auto& opt : options) {
    if (errors::Error err = opt(*h)) return std::unexpected(std::move(err));
  }
  return h;
}

std::size_t Health::ProbesWaiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, flight] : flights_) n += flight->probes;
  return n;
}

std::shared_ptr<const Health::Checks> Health::Snapshot() const {
  std::lock_guard lock(mu_);
  return checks_;
}

coro::Task<errors::Error> Health::Register(Config c) {
  if (c.timeout == absl::ZeroDuration()) c.timeout = absl::Seconds(1);
  if (c.name.empty()) co_return errors::New("health check must have a name to be registered");
  std::lock_guard lock(mu_);
  if (checks_->by_name.contains(c.name)) {
    co_return errors::New(absl::StrFormat("health check %s is already registered", Quote(c.name)));
  }
  auto next = std::make_shared<Checks>(*checks_);
  next->with_info = next->with_info || static_cast<bool>(c.info);
  std::string name = c.name;
  next->by_name.emplace(std::move(name), std::move(c));
  checks_ = std::move(next);
  co_return errors::Error();
}

std::map<std::string, Config> GetLivenessCheck(const std::map<std::string, Config>& checks) {
  std::map<std::string, Config> vital;
  for (const auto& [name, c] : checks) {
    if (c.vital) vital.emplace(name, c);
  }
  return vital;
}

std::map<std::string, Config> GetReadinessCheck(const std::map<std::string, Config>& checks) {
  return checks;
}

Status GetAvailability(Status current, const Config& c) {
  if (c.skip_on_err && current != Status::kUnavailable) return Status::kPartiallyAvailable;
  return Status::kUnavailable;
}

coro::Task<Check> Health::Measure(Context, FilterChecks get_checks) {
  const std::shared_ptr<const Checks> checks = Snapshot();
  std::map<std::string, Config> selection = get_checks(checks->by_name);
  // Nothing selected: nothing to wait for.
  if (selection.empty()) co_return Report(Outcome{}, *checks);

  std::vector<std::string> key;
  key.reserve(selection.size());
  for (const auto& [name, config] : selection) key.push_back(name);
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Flight>& in_flight = flights_[key];
    if (!in_flight) {
      in_flight = std::make_shared<Flight>();
      lead = true;
    }
    flight = in_flight;
    ++flight->probes;
  }
  if (lead) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   Fly(shared_from_this(), std::move(key), std::move(selection), flight),
                   asio::detached);
  }
  const Outcome outcome = co_await flight->Wait();
  {
    std::lock_guard lock(mu_);
    --flight->probes;
  }
  co_return Report(outcome, *checks);
}

Check Health::Report(const Outcome& outcome, const Checks& checks) {
  System system = NewSystemMetrics();
  if (checks.with_info) {
    std::lock_guard lock(info_mu_);
    for (const auto& [name, config] : checks.by_name) {
      if (config.info) config.info(system);
    }
  }
  return Check{outcome.status, timeutil::Now(), outcome.failures, std::move(system)};
}

coro::Task<void> Health::Fly(std::shared_ptr<Health> self, std::vector<std::string> key,
                             std::map<std::string, Config> selection,
                             std::shared_ptr<Flight> flight) {
  // Compared by identity: a check's own "timeout error" is not a time-out.
  const errors::Error err_timeout = errors::New("timeout error");
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<ResultQueue>(selection.size());
  auto pending = std::make_shared<PendingCount>(selection.size());
  asio::co_spawn(ex, Closer(pending, queue), asio::detached);
  for (auto& [name, config] : selection) {
    asio::co_spawn(ex, PerCheck(config, queue, pending, err_timeout), asio::detached);
  }
  Outcome outcome;
  while (std::optional<CheckResponse> r = co_await queue->Receive()) {
    const std::string& name = r->config.name;
    if (!r->err) {
      outcome.failures[name] = "OK";
    } else if (r->err.Is(err_timeout)) {
      outcome.failures[name] = "timeout";
      outcome.status = GetAvailability(outcome.status, r->config);
    } else {
      outcome.failures[name] = r->err.Text();
      outcome.status = GetAvailability(outcome.status, r->config);
      // No stack: it would be this coroutine's own, the same for every failure, and
      // resolving one costs a copy of the binary's debug information in memory.
      logger::Error().Err(errors::Wrap(r->err, name)).Msg("");
    }
  }
  // Out of the table first: a probe from now on starts a measurement of its own.
  {
    std::lock_guard lock(self->mu_);
    auto it = self->flights_.find(key);
    if (it != self->flights_.end() && it->second == flight) self->flights_.erase(it);
  }
  flight->Finish(std::move(outcome));
}

}  // namespace health
