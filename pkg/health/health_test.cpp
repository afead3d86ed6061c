/*
 * Exercises the health registry from the test thread: coroutines are spawned on the event loops of
 * IoLoop objects, and their results come back through futures. Probes that block on a Gate let a
 * test choose when a check ends, so time-outs, shared measurements and late results can be
 * produced on demand. The usual path is to register checks, discard old log lines, measure,
 * compare the report with the captured log, then open the gate and drain the loop. The gate has to
 * open before draining, because a check that timed out still waits there. The log capture is
 * shared by the whole binary, so the tests depend on discarding lines they did not cause.
 */
#include "pkg/health/health.h"

#include <absl/time/clock.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/health/process_threads.h"
#include "pkg/logger/logger.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/log_capture.h"

namespace health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Get;
using testutil::IoLoop;

// ---------------------------------------------------------------------------------------
// Fixtures.

// The logger of this test binary writes into the test log capture.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// Everything logged since the last call, one line each.
std::vector<std::string> NewLogLines() {
  // One capture serves the whole binary, so a test that inspects the log calls this just before
  // its measurement; otherwise lines of earlier work would count as its own.
  static testutil::LogCapture log;
  return log.Take();
}

// The text of a JSON string that starts at `pos` in `line`, escapes kept as written.
std::string RawStringAt(const std::string& line, std::size_t pos) {
  // A backslash steps over two characters, so an escaped quote does not end the string: from `q:
  // say \"hi\"","time"` the scan passes both escaped quotes and stops at the bare one, giving `q:
  // say \"hi\"`. If no closing quote follows, the rest of the line is returned.
  std::size_t end = pos;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  return line.substr(pos, end - pos);
}

// A barrier that coroutines on any executor wait at until the test opens it.
class Gate {
 public:
  // Suspends the calling coroutine by turning its continuation into a stored handler, or schedules
  // it again right away when the gate is already open. Any number of coroutines may wait at once.
  coro::Task<void> Wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // The lock covers both the test of open_ and the storing of the handler. Without it Open
          // could run on another thread between the two, and the handler would be stored after the
          // last wake-up and never resumed.
          std::unique_lock lock(mu_);
          if (open_) {
            lock.unlock();
            Resume(std::move(handler));
            return;
          }
          waiting_.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
  }
  // Takes the stored handlers out under the lock and resumes them after releasing it, so a resumed
  // coroutine can use the gate again at once. A second call finds no handlers and changes nothing.
  void Open() {
    std::vector<asio::any_completion_handler<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (auto& h : waiting) Resume(std::move(h));
  }

 private:
  // The handler's associated executor belongs to the coroutine that waited, so each waiter
  // continues on its own loop, whichever thread opened the gate.
  static void Resume(asio::any_completion_handler<void()> h) {
    auto ex = asio::get_associated_executor(h);
    // blocking.never asks for the handler to be queued instead of run inside this call; run
    // inline, a check could continue on the test thread that called Open, or inside its own
    // initiation in Wait.
    asio::prefer(ex, asio::execution::blocking.never).execute(std::move(h));
  }
  std::mutex mu_;
  // Never goes back to false, so a check that reaches the gate after it was opened passes straight
  // through. Tests that measure again after opening depend on this.
  bool open_ = false;
  std::vector<asio::any_completion_handler<void()>> waiting_;
};

// Checks.

CheckFunc Ok() {
  // Finishes without suspending, so it cannot lose to a time-out by being slow itself.
  return [](Context) -> coro::Task<errors::Error> { co_return errors::Error(); };
}

CheckFunc Fail(std::string text) {
  return [text](Context) -> coro::Task<errors::Error> { co_return errors::New(text); };
}

// Sleeps `delay`, then returns `text` as an error (success when empty).
CheckFunc After(std::chrono::milliseconds delay, std::string text) {
  // The coroutine reads `delay` and `text` through the lambda object, not from a copy in its own
  // frame. The function object must therefore outlive the coroutine, even past the time-out of the
  // measurement that started it, since `text` is read after the wait.
  return [delay, text](Context) -> coro::Task<errors::Error> {
    // The timer uses the executor the check itself runs on, so a sleeping check leaves its loop
    // free for the other checks of the same measurement.
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return text.empty() ? errors::Error() : errors::New(text);
  };
}

// Waits for `gate`, then returns `text` (success when empty) and counts its ending.
CheckFunc Gated(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> ended,
                std::string text = "") {
  return [gate, ended, text](Context) -> coro::Task<errors::Error> {
    co_await gate->Wait();
    // Counted only after the gate lets the check through, so zero means that it is still held and
    // a later increase shows that it ran on past its time-out.
    ++*ended;
    co_return text.empty() ? errors::Error() : errors::New(text);
  };
}

std::shared_ptr<Health> NewRegistry() {
  auto h = New();
  EXPECT_TRUE(h.has_value());
  return *h;
}

// Blocks the test thread until the registration has finished, so consecutive calls register in
// program order and a following measurement sees the new check.
errors::Error RegisterOn(IoLoop& loop, Health& h, Config c) {
  auto f = loop.Spawn(h.Register(std::move(c)));
  return Get(f);
}

// The map the registry hands to its selection function.
std::map<std::string, Config> Registered(IoLoop& loop, Health& h) {
  // Returning an empty selection runs no check, so the registry can be inspected even while
  // another measurement hangs. `seen` is written on the loop and read only after Get has received
  // the answer, which also keeps the captured reference valid.
  std::map<std::string, Config> seen;
  auto f = loop.Spawn(h.Measure(Context(), [&](const std::map<std::string, Config>& checks) {
    seen = checks;
    return std::map<std::string, Config>();
  }));
  Get(f);
  return seen;
}

// ---------------------------------------------------------------------------------------
// Status folding, the failures map and the log lines, over real concurrent checks.

enum class Kind { kOk, kFail, kHang, kSlowOk, kSlowFail };

// The case table fills this by position: name, kind, vital, skip, text, delay. `{"db",
// Kind::kFail, false, true, "down"}` is thus a non-vital check whose failure only degrades the
// status. `delay` matters for the two slow kinds only, `text` for the two failing ones.
struct CheckPlan {
  std::string name;
  Kind kind;
  bool vital = false;
  bool skip = false;
  std::string text = "";  // the error text of a failing check
  std::chrono::milliseconds delay = 0ms;
};

// `liveness` picks the selection function, so a non-vital check in `checks` must be missing from
// `failures` when it is true. The set in `logged` makes the comparison independent of the order in
// which the checks fail, and its texts carry JSON escapes as written in the log.
struct FoldCase {
  std::string what;
  std::vector<CheckPlan> checks;
  bool liveness;
  Status status;
  std::map<std::string, std::string> failures;
  std::set<std::string> logged;  // texts of the attached errors
};

class FoldTest : public ::testing::TestWithParam<FoldCase> {};

// Builds a registry from the plan, measures once and compares status, outcomes and log. Checks
// that hang stay behind the gate until the report has been compared, so they can reach the report
// only as time-outs.
TEST_P(FoldTest, StatusFailuresAndLogLines) {
  const FoldCase& tc = GetParam();
  IoLoop loop;
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  int hanging = 0;
  for (const CheckPlan& s : tc.checks) {
    // The short 30 ms limit keeps the cases with a hanging check fast, since each of those has to
    // wait for it in full.
    Config c{
        .name = s.name, .timeout = absl::Milliseconds(30), .skip_on_err = s.skip, .vital = s.vital};
    switch (s.kind) {
      case Kind::kOk:
        c.check = Ok();
        break;
      case Kind::kFail:
        c.check = Fail(s.text);
        break;
      case Kind::kSlowOk:
        c.check = After(s.delay, "");
        // The slow kinds get a minute instead of 30 ms: a delay of 40 ms would otherwise end as a
        // time-out, and a loaded machine could turn even 5 ms into one.
        c.timeout = absl::Seconds(60);
        break;
      case Kind::kSlowFail:
        c.check = After(s.delay, s.text);
        c.timeout = absl::Seconds(60);
        break;
      case Kind::kHang:
        c.check = Gated(gate, ended);
        ++hanging;
        break;
    }
    ASSERT_FALSE(RegisterOn(loop, *h, c));
  }
  NewLogLines();

  auto f = loop.Spawn(h->Measure(Context(), tc.liveness ? GetLivenessCheck : GetReadinessCheck));
  Check report = Get(f);
  // Comparing the texts rather than the enumerators makes a failed expectation print a readable
  // status.
  EXPECT_EQ(StatusText(report.status), StatusText(tc.status));
  EXPECT_EQ(report.failures, tc.failures);

  std::set<std::string> logged;
  for (const std::string& line : NewLogLines()) {
    EXPECT_THAT(line, StartsWith(R"({"level":"error",)"));
    std::string key = R"("error":")";
    std::size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    logged.insert(RawStringAt(line, at + key.size()));
  }
  EXPECT_EQ(logged, tc.logged);

  // The hanging checks were not stopped: they end once let go, and then nothing is left.
  gate->Open();
  // Draining comes before reading the counter: Open only queues the held checks, so until the loop
  // has run them the count may still be too low.
  EXPECT_TRUE(loop.Drained());
  EXPECT_EQ(ended->load(), hanging);
}

// The paired cases fix the folding rules. "soft down" at 0 ms makes the status partial and "hard
// down" at 40 ms makes it unavailable; with the delays swapped the later soft failure must leave
// it unavailable. A failing non-vital "db" gives OK for liveness, where it does not run, but
// unavailable for readiness. In "own_timeout_error_text_is_a_failure" the check itself returns
// "timeout error", which is reported with its text and logged, unlike the measurement's own
// time-out.
INSTANTIATE_TEST_SUITE_P(
    Registry, FoldTest,
    ::testing::Values(
        FoldCase{"empty_readiness", {}, false, Status::kOK, {}, {}},
        FoldCase{"empty_liveness", {}, true, Status::kOK, {}, {}},
        FoldCase{"one_ok", {{"db", Kind::kOk, true}}, false, Status::kOK, {{"db", "OK"}}, {}},
        FoldCase{
            "vital_fails",
            {{"db", Kind::kFail, true, false, "connection refused"}, {"cache", Kind::kOk, true}},
            true,
            Status::kUnavailable,
            {{"db", "connection refused"}, {"cache", "OK"}},
            {"db: connection refused"}},
        FoldCase{"non_vital_fails_liveness_not_run",
                 {{"db", Kind::kFail, false, false, "down"}, {"cache", Kind::kOk, true}},
                 true,
                 Status::kOK,
                 {{"cache", "OK"}},
                 {}},
        FoldCase{"non_vital_fails_readiness",
                 {{"db", Kind::kFail, false, false, "down"}, {"cache", Kind::kOk, true}},
                 false,
                 Status::kUnavailable,
                 {{"db", "down"}, {"cache", "OK"}},
                 {"db: down"}},
        FoldCase{"skip_on_err_fails",
                 {{"db", Kind::kFail, false, true, "down"}, {"cache", Kind::kOk}},
                 false,
                 Status::kPartiallyAvailable,
                 {{"db", "down"}, {"cache", "OK"}},
                 {"db: down"}},
        FoldCase{"skip_arrives_first_then_hard_failure",
                 {{"soft", Kind::kSlowFail, false, true, "soft down", 0ms},
                  {"hard", Kind::kSlowFail, false, false, "hard down", 40ms}},
                 false,
                 Status::kUnavailable,
                 {{"soft", "soft down"}, {"hard", "hard down"}},
                 {"soft: soft down", "hard: hard down"}},
        FoldCase{"hard_failure_arrives_first_then_skip",
                 {{"soft", Kind::kSlowFail, false, true, "soft down", 40ms},
                  {"hard", Kind::kSlowFail, false, false, "hard down", 0ms}},
                 false,
                 Status::kUnavailable,
                 {{"soft", "soft down"}, {"hard", "hard down"}},
                 {"soft: soft down", "hard: hard down"}},
        FoldCase{
            "two_skip_failures",
            {{"a", Kind::kFail, false, true, "x"}, {"b", Kind::kSlowFail, false, true, "y", 10ms}},
            false,
            Status::kPartiallyAvailable,
            {{"a", "x"}, {"b", "y"}},
            {"a: x", "b: y"}},
        FoldCase{"timeout_is_unavailable_and_not_logged",
                 {{"slow", Kind::kHang, true}, {"fast", Kind::kOk, true}},
                 true,
                 Status::kUnavailable,
                 {{"slow", "timeout"}, {"fast", "OK"}},
                 {}},
        FoldCase{
            "timeout_with_skip_is_partial",
            {{"slow", Kind::kHang, false, true}, {"fast", Kind::kSlowOk, false, false, "", 5ms}},
            false,
            Status::kPartiallyAvailable,
            {{"slow", "timeout"}, {"fast", "OK"}},
            {}},
        FoldCase{"own_timeout_error_text_is_a_failure",
                 {{"liar", Kind::kFail, true, true, "timeout error"}},
                 true,
                 Status::kPartiallyAvailable,
                 {{"liar", "timeout error"}},
                 {"liar: timeout error"}},
        FoldCase{"text_is_escaped_in_the_log",
                 {{"q", Kind::kFail, true, false, "say \"hi\""}},
                 true,
                 Status::kUnavailable,
                 {{"q", "say \"hi\""}},
                 {R"(q: say \"hi\")"}}),
    [](const auto& info) { return info.param.what; });

// ---------------------------------------------------------------------------------------
// The log line of a failing check.

TEST(MeasureTest, FailingCheckLogsOneErrorLineWithTheWrappedErrorAndNoStack) {
  IoLoop loop;
  auto h = NewRegistry();
  // With no time-out given the duration is zero, which registration turns into one second, ample
  // for a check that fails at once.
  ASSERT_FALSE(RegisterOn(loop, *h, {.name = "store", .check = Fail("dial tcp: refused")}));
  NewLogLines();
  auto f = loop.Spawn(h->Measure(Context(), GetReadinessCheck));
  Get(f);
  std::vector<std::string> lines = NewLogLines();
  // Fatal on purpose of the next statement: `lines[0]` may be read only when a line exists.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // "level", the error's text under "error", "time", "caller"; no message of its own, and no
  // stack (it would be the measurement's own frames, whose resolution costs a copy of the
  // debug information).
  EXPECT_THAT(line, StartsWith(R"({"level":"error","error":"store: dial tcp: refused","time":")"));
  EXPECT_EQ(line.find(R"("stack")"), std::string::npos) << line;
  EXPECT_EQ(line.find(R"("message")"), std::string::npos) << line;
  EXPECT_THAT(line.substr(line.find(R"("caller":")")), HasSubstr("health.cpp:"));
  EXPECT_TRUE(loop.Drained());
}

// ---------------------------------------------------------------------------------------
// Time-outs.

TEST(MeasureTest, SlowCheckEndsTheMeasurementAtItsTimeoutAndStillRunsToItsEnd) {
  IoLoop loop;
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Shared with the check, which may run on after the measurement, and optional because the
  // context exists only once the check has started.
  auto seen = std::make_shared<std::optional<Context>>();
  // The probe's deadline is an hour away and the check's is 100 ms, so the deadline seen by the
  // check tells which context it was given.
  const Context probe = Context::Cancellable().WithTimeout(std::chrono::hours(1));
  CheckFunc slow = [gate, ended, seen](Context c) -> coro::Task<errors::Error> {
    *seen = c;
    co_await gate->Wait();
    ++*ended;
    co_return errors::New("late failure");
  };
  ASSERT_FALSE(RegisterOn(
      loop, *h,
      {.name = "slow", .timeout = absl::Milliseconds(100), .check = slow, .vital = true}));
  NewLogLines();

  // Read before spawning, so it precedes the start of the time-out. That makes start + 100 ms a
  // valid lower bound for both the elapsed time and the check's deadline, however late the loop
  // gets to run.
  auto start = std::chrono::steady_clock::now();
  auto f = loop.Spawn(h->Measure(probe, GetLivenessCheck));
  Check report = Get(f);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 100ms);       // a timer never fires early
  EXPECT_EQ(ended->load(), 0);  // the measurement did not wait for the check
  EXPECT_EQ(report.failures, (std::map<std::string, std::string>{{"slow", "timeout"}}));
  EXPECT_EQ(report.status, Status::kUnavailable);
  // The check's own context: its time-out as the deadline, and no probe's signal (a
  // measurement may serve several probes).
  ASSERT_TRUE(seen->has_value());
  ASSERT_TRUE((*seen)->deadline().has_value());
  EXPECT_GE(*(*seen)->deadline(), start + 100ms);
  // The measurement ended because this deadline passed, so it must already lie in the past. The
  // probe's one-hour deadline would fail here.
  EXPECT_LE(*(*seen)->deadline(), std::chrono::steady_clock::now());
  probe.Cancel();
  // Cancelling the probe's context must not reach the check. The expectation is made after the
  // check's deadline has passed, so an expired deadline alone must not count as cancelled either.
  EXPECT_FALSE((*seen)->Cancelled());

  // The late result is dropped: it changes nothing and is not logged.
  gate->Open();
  // The late error can only be judged once the check has really ended; testing the log before
  // draining would pass simply because nothing had happened yet.
  EXPECT_TRUE(loop.Drained());
  EXPECT_EQ(ended->load(), 1);
  EXPECT_TRUE(NewLogLines().empty());
}

TEST(MeasureTest, ChecksRunAtTheSameTime) {
  IoLoop loop;
  auto h = NewRegistry();
  // Each check waits until all three have started: run one after another, they would time out.
  auto all_started = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  for (std::string name : {"a", "b", "c"}) {
    CheckFunc c = [all_started, started](Context) -> coro::Task<errors::Error> {
      // The atomic increment gives the value 3 to exactly one check, which opens the gate and then
      // passes through it itself. The first two are already waiting or arrive later and find it
      // open.
      if (++*started == 3) all_started->Open();
      co_await all_started->Wait();
      co_return errors::Error();
    };
    // The minute is only reached when the checks are run one after another; then the first would
    // wait alone until it expired and the report would show "timeout".
    ASSERT_FALSE(RegisterOn(loop, *h, {.name = name, .timeout = absl::Seconds(60), .check = c}));
  }
  auto f = loop.Spawn(h->Measure(Context(), GetReadinessCheck));
  Check report = Get(f);
  EXPECT_EQ(report.status, Status::kOK);
  EXPECT_EQ(report.failures,
            (std::map<std::string, std::string>{{"a", "OK"}, {"b", "OK"}, {"c", "OK"}}));
  EXPECT_TRUE(loop.Drained());
}

TEST(MeasureTest, ZeroTimeoutBecomesOneSecondAndNegativeIsKept) {
  IoLoop loop;
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(RegisterOn(loop, *h, {.name = "zero", .check = Ok()}));
  ASSERT_FALSE(RegisterOn(loop, *h,
                          {.name = "negative",
                           .timeout = absl::Milliseconds(-5),
                           .check = Gated(gate, ended),
                           .vital = true}));
  ASSERT_FALSE(
      RegisterOn(loop, *h, {.name = "set", .timeout = absl::Milliseconds(250), .check = Ok()}));
  std::map<std::string, Config> stored = Registered(loop, *h);
  // Fatal because the lookups below use operator[], which would insert a default entry for a
  // missing name instead of failing.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["zero"].timeout, absl::Seconds(1));
  EXPECT_EQ(stored["negative"].timeout, absl::Milliseconds(-5));
  EXPECT_EQ(stored["set"].timeout, absl::Milliseconds(250));
  // The map key and the name inside the settings must agree. An entry that operator[] had inserted
  // above would have an empty name and fail here as well.
  for (const auto& [name, c] : stored) EXPECT_EQ(name, c.name);

  // A negative time-out expires at once.
  auto f = loop.Spawn(h->Measure(Context(), GetLivenessCheck));
  // Only "negative" is vital, so the other two checks do not appear. Its check is held at the gate
  // and cannot finish first, which leaves the expired time-out as the only possible outcome.
  EXPECT_EQ(Get(f).failures, (std::map<std::string, std::string>{{"negative", "timeout"}}));
  gate->Open();
  EXPECT_TRUE(loop.Drained());
}

TEST(MeasureTest, ZeroTimeoutCheckIsWaitedForOneSecond) {
  IoLoop loop;
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(RegisterOn(loop, *h, {.name = "zero", .check = Gated(gate, ended)}));
  auto start = std::chrono::steady_clock::now();
  auto f = loop.Spawn(h->Measure(Context(), GetReadinessCheck));
  EXPECT_EQ(Get(f).failures, (std::map<std::string, std::string>{{"zero", "timeout"}}));
  // Only a lower bound is tested: the wait may not be shorter than the one-second default, while a
  // busy machine may make it longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  gate->Open();
  EXPECT_TRUE(loop.Drained());
}

// ---------------------------------------------------------------------------------------
// Registration.

TEST(RegisterTest, EmptyNameIsRejectedAndNothingIsStored) {
  IoLoop loop;
  auto h = NewRegistry();
  errors::Error err = RegisterOn(loop, *h, {.name = "", .check = Ok()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "health check must have a name to be registered");
  // The rejection has to leave no trace, not even an entry under the empty key, so the registry's
  // own map is examined.
  EXPECT_TRUE(Registered(loop, *h).empty());
  EXPECT_TRUE(loop.Drained());
}

// `quoted` is the name as the error message must show it, with the surrounding quotes and the
// escapes spelled out.
struct DuplicateCase {
  std::string name;
  std::string quoted;
};

class DuplicateTest : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateTest, SecondRegistrationFailsWithTheQuotedNameAndTheFirstStays) {
  const DuplicateCase& tc = GetParam();
  IoLoop loop;
  auto h = NewRegistry();
  // The two registrations differ in time-out (7 s against 3 s) and in `vital`, so the stored entry
  // shows which one survived: a replacement would leave 3 s and false.
  ASSERT_FALSE(RegisterOn(
      loop, *h, {.name = tc.name, .timeout = absl::Seconds(7), .check = Ok(), .vital = true}));
  errors::Error err = RegisterOn(
      loop, *h, {.name = tc.name, .timeout = absl::Seconds(3), .check = Fail("x"), .vital = false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "health check " + tc.quoted + " is already registered");
  std::map<std::string, Config> stored = Registered(loop, *h);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, tc.name);
  EXPECT_TRUE(stored.begin()->second.vital);
  EXPECT_EQ(stored.begin()->second.timeout, absl::Seconds(7));
  EXPECT_TRUE(loop.Drained());
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, DuplicateTest,
    ::testing::Values(
        DuplicateCase{"db", R"("db")"}, DuplicateCase{"a \"b\" \\c", R"("a \"b\" \\c")"},
        DuplicateCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        DuplicateCase{std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        // Bytes that are not UTF-8: a stray continuation, a truncated sequence, an overlong
        // form, an encoded surrogate, a value above U+10FFFF.
        DuplicateCase{"x\x80y\xc3", R"("x\x80y\xc3")"}, DuplicateCase{"\xc0\xaf", R"("\xc0\xaf")"},
        DuplicateCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        DuplicateCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        // Printable non-ASCII (letters, marks, symbols, U+FFFD itself) stays as it is.
        DuplicateCase{"Zürich 日本 e\u0301 \U0001F600 \uFFFD ~",
                      "\"Zürich 日本 e\u0301 \U0001F600 \uFFFD ~\""},
        // Other spaces, format characters, private use and unassigned code points.
        DuplicateCase{"a\u00a0b\u00adc\u200bd\u2028", R"("a\u00a0b\u00adc\u200bd\u2028")"},
        DuplicateCase{"\ue000\U000E0001\U0010FFFF", R"("\ue000\U000e0001\U0010ffff")"}));

// The options append to `ran` while New is running, so the vector can be compared as soon as it
// returns. It records order as well as whether an option was called at all.
TEST(NewTest, OptionsRunInOrderAndTheFirstErrorEndsNew) {
  std::vector<std::string> ran;
  auto ok = New({[&](Health&) {
                   ran.push_back("first");
                   return errors::Error();
                 },
                 [&](Health&) {
                   ran.push_back("second");
                   return errors::Error();
                 }});
  EXPECT_TRUE(ok.has_value());
  EXPECT_THAT(ran, ElementsAre("first", "second"));

  ran.clear();
  auto failed = New({[&](Health&) {
                       ran.push_back("first");
                       return errors::New("bad option");
                     },
                     [&](Health&) {
                       ran.push_back("second");
                       return errors::Error();
                     }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "bad option");
  // The missing "second" shows that New stopped at the failing option instead of running the rest
  // and reporting the error afterwards.
  EXPECT_THAT(ran, ElementsAre("first"));
}

// ---------------------------------------------------------------------------------------
// Info callbacks, the System block and the timestamp.

TEST(MeasureTest, InfoOfEveryRegisteredCheckRunsBeforeTheTimestampIsRead) {
  IoLoop loop;
  auto h = NewRegistry();
  std::atomic<int> vital_calls{0}, other_calls{0};
  // Needs no atomic: the callback writes it before the answer is handed over, and the test reads
  // it only after Get.
  absl::Time last_info;
  ASSERT_FALSE(RegisterOn(loop, *h,
                          {.name = "redis",
                           .check = Ok(),
                           .info =
                               [&](System& s) {
                                 ++vital_calls;
                                 // The order is active, idle, waits and wait time: four
                                 // connections of which three are idle, two waits, 1500 ns in
                                 // total. The same numbers are looked for in the JSON below.
                                 s.redis_stats = RedisStats{4, 3, 2, absl::Nanoseconds(1500)};
                               },
                           .vital = true}));
  ASSERT_FALSE(
      RegisterOn(loop, *h, {.name = "queue", .check = Fail("down"), .info = [&](System& s) {
                              ++other_calls;
                              EXPECT_GE(s.thread_count, 1);  // filled before the callbacks
                              // Appends instead of assigning, so the suffix in the report shows
                              // that the callback worked on the block that is returned.
                              s.version += " +queue";
                              last_info = absl::Now();
                            }}));
  ASSERT_FALSE(RegisterOn(loop, *h, {.name = "plain", .check = Ok()}));

  // Liveness runs only "redis", yet the non-vital check's callback still runs.
  auto f = loop.Spawn(h->Measure(Context(), GetLivenessCheck));
  Check report = Get(f);
  // One answer makes exactly one call of each registered callback, whether or not the check was
  // selected. A second call here would mean that measuring and answering both ran the callbacks.
  EXPECT_EQ(vital_calls.load(), 1);
  EXPECT_EQ(other_calls.load(), 1);
  // "queue" would fail with "down" if it ran; its absence and the single "OK" show that calling
  // its Info callback does not involve its check.
  EXPECT_EQ(report.failures, (std::map<std::string, std::string>{{"redis", "OK"}}));
  ASSERT_TRUE(report.system.redis_stats.has_value());
  EXPECT_EQ(report.system.redis_stats->active_count, 4);
  EXPECT_THAT(report.system.version, testing::EndsWith(" +queue"));
  // The callback stored the time at which it ran, so an earlier timestamp would mean that the
  // clock was read before the callbacks.
  EXPECT_GE(report.timestamp.time, last_info);
  EXPECT_EQ(report.timestamp.zone.kind, timeutil::ZoneKind::kLocal);

  auto json = Encode(report);
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, HasSubstr(R"("alloc_bytes":)"));
  // The match is tied to the end of the document, which also fixes redis_stats as the last member
  // of "system". The wait time of 1500 ns appears as the plain number 1500.
  EXPECT_THAT(
      *json,
      testing::EndsWith(
          R"(,"redis_stats":{"ActiveCount":4,"IdleCount":3,"WaitCount":2,"WaitDuration":1500}}})"));
  EXPECT_TRUE(loop.Drained());
}

TEST(SystemTest, MetricsComeFromThisProcess) {
  // Threads of earlier tests have been joined but may still be leaving the kernel's count.
  System before = NewSystemMetrics();
  // Waits for two readings 20 ms apart to agree, for at most 100 rounds or about 2 seconds, and
  // keeps the newest reading as the baseline. A baseline that still counted a leaving thread would
  // be too high for the comparison below.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    System again = NewSystemMetrics();
    if (again.thread_count == before.thread_count) break;
    before = again;
  }
  EXPECT_THAT(before.version,
              testing::MatchesRegex("(gcc|clang) .+, (libstdc\\+\\+|libc\\+\\+) [0-9]+"));
  EXPECT_FALSE(before.redis_stats.has_value());

  // Threads: three more while they are alive.
  std::latch go(1);
  std::vector<std::thread> threads;
  // Each thread blocks on the latch, so all three are certain to be alive when the metrics are
  // read; the latch is released only after that.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { go.wait(); });
  System during = NewSystemMetrics();
  go.count_down();
  for (auto& t : threads) t.join();
  EXPECT_GE(before.thread_count, 1);
  // A lower bound, since the process may start other threads meanwhile: with a baseline of 2 the
  // reading must be at least 5.
  EXPECT_GE(during.thread_count, before.thread_count + 3);

  // Heap: one more object of at least 4 MiB while it lives; the total never goes back.
  auto block = std::make_unique<char[]>(4 << 20);
  block[0] = 1;
  System holding = NewSystemMetrics();
  block.reset();
  System after = NewSystemMetrics();
  // `before` was read ahead of the allocation, so the 4194304 bytes of the block have to be in the
  // difference, along with whatever else was allocated in between.
  EXPECT_GE(holding.total_alloc_bytes, before.total_alloc_bytes + (4 << 20));
  // Freeing the block must not lower this counter, which sums allocations and ignores deletions.
  EXPECT_GE(after.total_alloc_bytes, holding.total_alloc_bytes);
  // Live bytes must drop by nearly the whole block. The 64 KiB of slack covers small allocations
  // between the two readings, so the drop has to be at least 4194304 - 65536 = 4128768 bytes.
  EXPECT_GE(holding.alloc_bytes - after.alloc_bytes, (4 << 20) - (64 << 10));
  EXPECT_GE(holding.heap_objects_count, 1);
  EXPECT_GE(after.alloc_bytes, 0);
}

TEST(SystemTest, BothThreadCountSourcesFollowThreadsComingAndGoing) {
  // A sanitizer's runtime starts a thread of its own along with the process's first one
  // (ThreadSanitizer's background thread): have that happen before the count is taken.
  std::thread([] {}).join();
  // Let joined threads of earlier tests leave the kernel's count first.
  int64_t base = ThreadsFromStat();
  // Repeats until both sources give the same number, at most 100 times with 20 ms between. `base`
  // is read again each round, because the first value may include threads that were still leaving.
  for (int i = 0; i < 100 && ThreadsFromTaskLinks() != base; ++i) {
    std::this_thread::sleep_for(20ms);
    base = ThreadsFromStat();
  }
  ASSERT_GE(base, 1);
  EXPECT_EQ(ThreadsFromTaskLinks(), base);

  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&] { go.wait(); });
  // Exact, unlike the lower bound of the previous test: the baseline has settled and the latch
  // holds all five threads across the three readings. A base of 1 must give 6 from each source.
  EXPECT_EQ(ThreadsFromStat(), base + 5);
  EXPECT_EQ(ThreadsFromTaskLinks(), base + 5);
  EXPECT_EQ(LiveThreads(), base + 5);
  go.count_down();
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------------------
// Probes that meet: none waits for another's checks, and those of the same checks share one
// measurement in flight.

TEST(ConcurrencyTest, LivenessAndRegisterDoNotWaitForASlowReadinessMeasurement) {
  IoLoop first_loop, second_loop;
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::promise<void>>();
  CheckFunc slow = [gate, started](Context) -> coro::Task<errors::Error> {
    // A promise can be fulfilled only once and a second call would throw. That holds here because
    // a single measurement runs this check; the later ones select nothing.
    started->set_value();
    co_await gate->Wait();
    co_return errors::Error();
  };
  auto infos = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(RegisterOn(
      first_loop, *h,
      {.name = "slow", .timeout = absl::Seconds(60), .check = slow, .info = [infos](System&) {
         ++*infos;
       }}));
  auto readiness = first_loop.Spawn(h->Measure(Context(), GetReadinessCheck));
  // Waiting for the check to start guarantees that the readiness measurement is in flight and has
  // taken its set of checks before liveness and Register are tried.
  ASSERT_EQ(started->get_future().wait_for(60s), std::future_status::ready);

  // Liveness selects nothing, Register changes what later measurements see: neither has
  // anything to wait for while the readiness check hangs.
  auto liveness = second_loop.Spawn(h->Measure(Context(), GetLivenessCheck));
  Check live = Get(liveness);
  EXPECT_TRUE(live.failures.empty());
  EXPECT_EQ(live.status, Status::kOK);
  EXPECT_EQ(infos->load(), 1);  // its own answer's callbacks
  auto late = second_loop.Spawn(h->Register({.name = "late", .check = Ok()}));
  EXPECT_FALSE(Get(late));
  // Shows that both answers above came while the slow check was still held, not after it had
  // ended.
  EXPECT_EQ(readiness.wait_for(0ms), std::future_status::timeout);

  gate->Open();
  // The measurement in flight keeps the checks it began with.
  EXPECT_EQ(Get(readiness).failures, (std::map<std::string, std::string>{{"slow", "OK"}}));
  // Both "slow" and "late" are registered by now, although the measurement that was in flight
  // reported only the first.
  EXPECT_EQ(Registered(first_loop, *h).size(), 2u);
  EXPECT_TRUE(first_loop.Drained());
  EXPECT_TRUE(second_loop.Drained());
}

TEST(ConcurrencyTest, ProbesOfTheSameChecksShareTheMeasurementInFlightAndNoneAfterIt) {
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<IoLoop>());
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto first_started = std::make_shared<std::promise<void>>();
  CheckFunc counted = [gate, runs, first_started](Context) -> coro::Task<errors::Error> {
    // Only the first run fulfils the promise. The check runs a second time at the end of the test,
    // where another set_value would throw.
    if (++*runs == 1) first_started->set_value();
    co_await gate->Wait();
    co_return errors::New("down");
  };
  ASSERT_FALSE(
      RegisterOn(*loops[0], *h, {.name = "db", .timeout = absl::Seconds(60), .check = counted}));
  NewLogLines();

  std::vector<std::future<Check>> probes;
  probes.push_back(loops[0]->Spawn(h->Measure(Context(), GetReadinessCheck)));
  ASSERT_EQ(first_started->get_future().wait_for(60s), std::future_status::ready);
  for (int i = 1; i < 12; ++i) {
    // The eleven further probes are spread over the three loops, so sharing is tested across
    // io_contexts and not only on the one where the check runs.
    probes.push_back(loops[i % loops.size()]->Spawn(h->Measure(Context(), GetReadinessCheck)));
  }
  // Every probe waits for the one measurement; none has an answer before its check.
  ASSERT_TRUE(testutil::Eventually([&] { return h->ProbesWaiting() == probes.size(); }));
  for (auto& p : probes) EXPECT_EQ(p.wait_for(0ms), std::future_status::timeout);
  // Opened only after all twelve probes are counted as waiting, the one that started the
  // measurement included. Opened earlier, the measurement could end before a probe arrived, and
  // that probe would rightly start a second run.
  gate->Open();
  for (auto& p : probes) {
    Check c = Get(p);
    EXPECT_EQ(c.status, Status::kUnavailable);
    EXPECT_EQ(c.failures, (std::map<std::string, std::string>{{"db", "down"}}));
  }
  EXPECT_EQ(runs->load(), 1);
  // Each probe leaves the count before its answer is delivered, so it has returned to zero once
  // all twelve answers are in.
  EXPECT_EQ(h->ProbesWaiting(), 0u);
  EXPECT_EQ(NewLogLines().size(), 1u);  // one measurement, one line

  // Once it has ended, a probe measures again: no answer outlives its measurement.
  auto next = loops[1]->Spawn(h->Measure(Context(), GetReadinessCheck));
  // The gate is still open, so this second run of the check passes it at once and fails with
  // "down" again.
  Check again = Get(next);
  EXPECT_EQ(again.status, Status::kUnavailable);
  EXPECT_EQ(runs->load(), 2);
  for (auto& l : loops) EXPECT_TRUE(l->Drained());
  // Discards the line that the second measurement logged, so it does not reach a later test.
  NewLogLines();
}

TEST(ConcurrencyTest, ManyProbesFromManyContextsAllAnswerAndLeaveNothingBehind) {
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<IoLoop>());
  auto h = NewRegistry();
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  CheckFunc hang = [gate, ended, started](Context) -> coro::Task<errors::Error> {
    ++*started;
    co_await gate->Wait();
    ++*ended;
    co_return errors::Error();
  };
  // No time-out is given, so this check has the one-second default against a sleep of 1 ms.
  ASSERT_FALSE(RegisterOn(*loops[0], *h, {.name = "ok", .check = After(1ms, ""), .vital = true}));
  ASSERT_FALSE(
      RegisterOn(*loops[0], *h, {.name = "bad", .skip_on_err = true, .check = Fail("no")}));
  // The gate stays shut until every answer is in, so this check can only time out, after 2 ms.
  // Because it and "bad" both set skip_on_err, readiness ends as partially available in whatever
  // order they finish.
  ASSERT_FALSE(RegisterOn(
      *loops[0], *h,
      {.name = "hang", .timeout = absl::Milliseconds(2), .skip_on_err = true, .check = hang}));
  std::vector<std::future<Check>> probes;
  for (int i = 0; i < 40; ++i) {
    // With four loops and alternating selections, even numbers put liveness on loops 0 and 2, odd
    // ones put readiness on loops 1 and 3. Each selection is thus shared between two threads while
    // the other is in flight.
    probes.push_back(loops[i % loops.size()]->Spawn(
        h->Measure(Context(), i % 2 == 0 ? GetLivenessCheck : GetReadinessCheck)));
  }
  for (int i = 0; i < 40; ++i) {
    Check c = Get(probes[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(c.status, Status::kOK);
      EXPECT_EQ(c.failures, (std::map<std::string, std::string>{{"ok", "OK"}}));
    } else {
      EXPECT_EQ(c.status, Status::kPartiallyAvailable);
      EXPECT_EQ(c.failures, (std::map<std::string, std::string>{
                                {"ok", "OK"}, {"bad", "no"}, {"hang", "timeout"}}));
    }
  }
  // Twenty readiness probes, at most twenty measurements, and every check let go ends.
  EXPECT_GE(started->load(), 1);
  // A measurement starts the hanging check once. Twenty readiness probes that never met would give
  // 20 starts, and each shared measurement lowers the number, so only the range can be tested.
  EXPECT_LE(started->load(), 20);
  gate->Open();
  for (auto& l : loops) EXPECT_TRUE(l->Drained());
  // Compared only after all loops are drained, since a held check resumes on the loop of the probe
  // that started it. Equality means that no check was lost after its time-out.
  EXPECT_EQ(ended->load(), started->load());
  // The number of lines that "bad" has logged depends on how many measurements were shared, so
  // they are discarded uncounted.
  NewLogLines();
}

// ---------------------------------------------------------------------------------------
// The report's JSON form.

TEST(ReportTest, JsonMembersInOrderFailuresSortedAndLeftOutWhenEmpty) {
  Check c;
  c.status = Status::kPartiallyAvailable;
  // The instant is 05:00:00.5 UTC and the offset is 5 * 3600 + 1800 = 19800 seconds, or +05:30, so
  // the text shows 10:30:00.5. The fraction is written without trailing zeros.
  c.timestamp = timeutil::Instant{absl::FromUnixNanos(1709269200500000000),
                                  timeutil::FixedZone(5 * 3600 + 1800)};
  c.failures = {{"b<", "OK"}, {"a", "timeout"}, {"B", "x\ny"}};
  // redis_stats is not set here, so "system" must end after "alloc_bytes" without a null member.
  c.system = System{.version = "gcc 12, libstdc++ 1",
                    .thread_count = 3,
                    .total_alloc_bytes = 100,
                    .heap_objects_count = 2,
                    .alloc_bytes = 40};
  auto json = Encode(c);
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ(*json, R"({"status":"partially available","timestamp":"2024-03-01T10:30:00.5+05:30",)"
                   R"("failures":{"B":"x\ny","a":"timeout","b\u003c":"OK"},)"
                   R"("system":{"version":"gcc 12, libstdc++ 1","goroutines_count":3,)"
                   R"("total_alloc_bytes":100,"heap_objects_count":2,"alloc_bytes":40}})");

  c.failures.clear();
  c.status = Status::kUnavailable;
  // Only the zone changes, not the instant: the same moment is now written as 05:00:00.5 with the
  // suffix Z.
  c.timestamp.zone = timeutil::UTCZone();
  json = Encode(c);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"status":"unavailable","timestamp":"2024-03-01T05:00:00.5Z",)"
                   R"("system":{"version":"gcc 12, libstdc++ 1","goroutines_count":3,)"
                   R"("total_alloc_bytes":100,"heap_objects_count":2,"alloc_bytes":40}})");
}

// A year of five digits does not fit the four-digit timestamp form. The encoder has to return an
// error for the whole report rather than a document with a missing or malformed time.
TEST(ReportTest, AnUnwritableTimeFailsTheWholeEncoding) {
  Check c;
  c.timestamp = timeutil::Instant{
      absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), absl::UTCTimeZone()),
      timeutil::UTCZone()};
  auto json = Encode(c);
  ASSERT_FALSE(json.has_value());
  EXPECT_FALSE(json.error().Text().empty());
}

TEST(SelectionTest, LivenessKeepsVitalChecksReadinessKeepsAll) {
  std::map<std::string, Config> all = {{"a", {.name = "a", .vital = true}},
                                       {"b", {.name = "b", .vital = false}},
                                       {"c", {.name = "c", .vital = true}}};
  std::map<std::string, Config> live = GetLivenessCheck(all);
  // The map iterates in key order, so the names can be compared as a fixed sequence.
  std::vector<std::string> names;
  for (const auto& [k, v] : live) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("a", "c"));
  EXPECT_EQ(GetReadinessCheck(all).size(), 3u);

  // GetAvailability over every status.
  Config hard{.skip_on_err = false}, soft{.skip_on_err = true};
  // A failure without skip_on_err gives unavailable from every starting status, which makes the
  // final status independent of what was folded before it.
  for (Status s : {Status::kOK, Status::kPartiallyAvailable, Status::kUnavailable}) {
    EXPECT_EQ(GetAvailability(s, hard), Status::kUnavailable);
  }
  // With skip_on_err a failure can lower OK to partially available, but it must not lift an
  // unavailable status back up. This is why a late soft failure cannot hide an earlier hard one.
  EXPECT_EQ(GetAvailability(Status::kOK, soft), Status::kPartiallyAvailable);
  EXPECT_EQ(GetAvailability(Status::kPartiallyAvailable, soft), Status::kPartiallyAvailable);
  EXPECT_EQ(GetAvailability(Status::kUnavailable, soft), Status::kUnavailable);
}

}  // namespace
}  // namespace health
