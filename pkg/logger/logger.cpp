#include "pkg/logger/logger.h"
#include "pkg/logger/observer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <absl/time/clock.h>

#include "pkg/logger/logger_internal.h"
#include "pkg/logger/repeats.h"
#include "pkg/logger/writer.h"
#include "pkg/text/escape.h"
#include "pkg/text/integer.h"
#include "pkg/timeutil/instant.h"

namespace logger {

namespace internal {
std::atomic<bool> ready{false};
std::atomic<int8_t> global_level{static_cast<int8_t>(Level::kInfo)};
}  // namespace internal

namespace {

// Settings of the test seams (logger_internal.h), read once by the set-up.
int output_fd = STDOUT_FILENO;
bool start_held = false;
void (*before_fatal_exit)() = nullptr;

// The process-wide writer; made by the set-up and never destroyed.
RingWriter* writer = nullptr;

// The writer for a caller that may not have logged itself (a test's flush, the exit after a
// signal): only the set-up's release of `ready` makes the pointer safe to read on another
// thread. Null before the set-up.
RingWriter* SetUpWriter() {
  return internal::ready.load(std::memory_order_acquire) ? writer : nullptr;
}

struct LevelEntry {
  Level level;
  std::string_view name;
};

constexpr std::array<LevelEntry, 9> kLevels{{
    {Level::kTrace, "trace"},
    {Level::kDebug, "debug"},
    {Level::kInfo, "info"},
    {Level::kWarn, "warn"},
    {Level::kError, "error"},
    {Level::kFatal, "fatal"},
    {Level::kPanic, "panic"},
    {Level::kNoLevel, ""},
    {Level::kDisabled, "disabled"},
}};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

using internal::LineBuffer;

template <class Out, class Int>
void AppendDecimal(Out& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ,"key":"value"
void AppendField(LineBuffer& out, std::string_view key, std::string_view value) {
  text::AppendEscapedBetween<text::kLogRules>(out, ",\"", key, "\":\"");
  text::AppendEscapedBetween<text::kLogRules>(out, {}, value, "\"");
}

// The same for the logger's own keys, which need no escaping: `prefix` is ,"key":"
void AppendOwnField(LineBuffer& out, std::string_view prefix, std::string_view value) {
  text::AppendEscapedBetween<text::kLogRules>(out, prefix, value, "\"");
}

// What a thread keeps between its lines: the "time" field of the current second and the
// "caller" fields of the call sites it logged from last, one per place of a small table.
struct ThreadFields {
  // No clock reading in nanoseconds reaches this second, so a thread's first line always builds
  // the text.
  int64_t second = INT64_MIN;
  std::string time;
  struct Caller {
    const char* file = nullptr;
    uint_least32_t line = 0;
    std::string field;
  };
  Caller callers[64];
};

thread_local ThreadFields thread_fields;

// The Unix second that holds `nanos`.
int64_t SecondOf(int64_t nanos) {
  return nanos >= 0 ? nanos / 1'000'000'000 : (nanos + 1) / 1'000'000'000 - 1;
}

// ,"time":"2024-03-01T10:00:00+01:00", the clock (`nanos`) in the local zone truncated to the
// second. The text changes once a second (the zone's offset, too, changes only at a whole
// second).
void AppendTime(LineBuffer& out, ThreadFields& fields, int64_t nanos) {
  const int64_t second = SecondOf(nanos);
  if (second != fields.second) {
    const timeutil::Instant now{absl::FromUnixNanos(nanos), timeutil::LocalZone()};
    fields.time = ",\"time\":\"" + timeutil::FormatRFC3339(now) + "\"";
    fields.second = second;
  }
  out.append(fields.time);
}

// ,"caller":"/path/to/file.cpp:42"
void AppendCaller(LineBuffer& out, ThreadFields& fields, const char* file, uint_least32_t line) {
  if (file == nullptr || *file == '\0') return;
  const std::size_t index =
      ((reinterpret_cast<std::uintptr_t>(file) >> 3) ^ (line * 2654435761u)) % 64;
  ThreadFields::Caller& c = fields.callers[index];
  if (c.file != file || c.line != line) {
    c.field = ",\"caller\":\"";
    text::AppendEscaped<text::kLogRules>(c.field, file);
    c.field.push_back(':');
    AppendDecimal(c.field, static_cast<uint64_t>(line));
    c.field.push_back('"');
    c.file = file;
    c.line = line;
  }
  out.append(c.field);
}

std::string_view TrimFunction(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

std::string_view BaseName(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

// Told of every line and every loss; set once at start-up.
std::atomic<Observer*> line_observer{nullptr};

void DropAlert(uint64_t missed) {
  if (Observer* o = line_observer.load(std::memory_order_acquire)) {
    o->Dropped(Observer::DropReason::kRingOverflow, missed);
  }
  GetLogger().Error().Msgf("logger dropped %d messages", missed);
}

// The repeat limit's counts; never destroyed (any thread may log until the process ends).
internal::RepeatLimit& RepeatCounts() {
  static internal::RepeatLimit* const kCounts = new internal::RepeatLimit();
  return *kCounts;
}

// The thread that reports the kinds left out, once a second, started when the first line
// is left out. Like the writer it takes no process signals.
void StartReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread([] {
      for (;;) {
        // Just past the next whole second, when the one before has ended for every thread.
        const int64_t nanos = absl::GetCurrentTimeNanos();
        const int64_t next = (SecondOf(nanos) + 1) * 1'000'000'000 + 2'000'000;
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - nanos));
        internal::ReportRepeats(SecondOf(absl::GetCurrentTimeNanos()));
      }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
}

}  // namespace

// ---- levels ----

std::string_view LevelName(Level level) {
  for (const auto& e : kLevels) {
    if (e.level == level) return e.name;
  }
  // A number outside the table gets the same empty text as NoLevel.
  return "";
}

std::optional<Level> ParseLevel(std::string_view level) {
  for (const auto& e : kLevels) {
    if (EqualsIgnoringCase(level, e.name)) return e.level;
  }
  const std::optional<int64_t> number = text::ParseInt(level);
  if (!number || *number < -128 || *number > 127) return std::nullopt;
  return static_cast<Level>(static_cast<int8_t>(*number));
}

void SetGlobalLevel(Level level) {
  internal::global_level.store(static_cast<int8_t>(level), std::memory_order_relaxed);
}

errors::Error SetGlobalLevel(std::string_view level) {
  const std::optional<Level> parsed = ParseLevel(level);
  if (!parsed) return errors::New("unknown level \"" + std::string(level) + "\"");
  SetGlobalLevel(*parsed);
  return {};
}

Level GlobalLevel() {
  return static_cast<Level>(internal::global_level.load(std::memory_order_relaxed));
}

void SetRepeatLimit(int64_t limit) { RepeatCounts().SetLimit(limit); }

// ---- texts ----

void AppendEscaped(std::string& out, std::string_view value) {
  text::AppendEscaped<text::kLogRules>(out, value);
}

std::string MarshalFrames(std::span<const errors::Frame> frames) {
  std::string out;
  for (const errors::Frame& f : frames) {
    std::string_view func = "unknown";
    std::string_view source = "unknown";
    int64_t line = 0;
    if (!f.function.empty()) {
      func = TrimFunction(f.function);
      line = f.line;
      if (!f.file.empty()) source = BaseName(f.file);
    }
    out.append("func:");
    out.append(func);
    out.append(" line:");
    AppendDecimal(out, line);
    out.append(" source:");
    out.append(source);
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> MarshalStack(const errors::Error& err) {
  // An absent result makes addError omit the field, whereas a stack without frames would give an
  // empty text.
  if (!err.HasStack()) return std::nullopt;
  const std::vector<errors::Frame> frames = err.Stack();
  return MarshalFrames(frames);
}

void FormatArg::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      break;
    case Kind::kSigned:
      AppendDecimal(out, signed_);
      break;
    case Kind::kUnsigned:
      AppendDecimal(out, unsigned_);
      break;
    case Kind::kDuration:
      out.append(timeutil::FormatDuration(duration_));
      break;
  }
}

std::string FormatMessage(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    if (pct + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[pct + 1];
    i = pct + 2;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next++];
    const FormatArg::Kind kind = arg.kind();
    const bool fits =
        verb == 'v' || (verb == 's' && kind == FormatArg::Kind::kText) ||
        (verb == 'd' && (kind == FormatArg::Kind::kSigned || kind == FormatArg::Kind::kUnsigned));
    if (fits) {
      arg.AppendTo(out);
    } else {
      out.append("%!");
      out.push_back(verb);
      out.push_back('(');
      arg.AppendTo(out);
      out.push_back(')');
    }
  }
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      args[k].AppendTo(out);
    }
    out.push_back(')');
  }
  return out;
}

// ---- events ----

Event::Event(Level level, bool stack, int exit_status)
    : node_(internal::AcquireNode()), level_(level), stack_(stack), exit_status_(exit_status) {
  // {"level":"info"; never destroyed, since threads that outlive main (the I/O threads, the
  // repeat counts' reporter) may still write a line while exit() runs static destructors.
  static const std::array<std::string, 9>& level_prefixes = *[] {
    auto* prefixes = new std::array<std::string, 9>;
    for (std::size_t i = 0; i < prefixes->size(); ++i) {
      (*prefixes)[i] = "{\"level\":\"" + std::string(kLevels[i].name) + "\"";
    }
    return prefixes;
  }();
  LineBuffer& out = node_->text;
  out.clear();
  const int index = static_cast<int>(level) - static_cast<int>(Level::kTrace);
  if (index >= 0 && index < static_cast<int>(level_prefixes.size())) {
    out.append(level_prefixes[static_cast<std::size_t>(index)]);
  } else {
    out.append("{\"level\":\"\"", 11);  // a number without a name
  }
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (node_ != nullptr) Discard();
    node_ = other.node_;
    level_ = other.level_;
    stack_ = other.stack_;
    limited_ = other.limited_;
    exit_status_ = other.exit_status_;
    other.node_ = nullptr;
  }
  return *this;
}

void Event::AddError(const errors::Error& err) {
  LineBuffer& out = node_->text;
  if (stack_) {
    if (std::optional<std::string> stack = MarshalStack(err)) {
      AppendOwnField(out, ",\"stack\":\"", *stack);
    }
  }
  AppendOwnField(out, ",\"error\":\"", err.Text());
}

void Event::AddStr(std::string_view key, std::string_view value) {
  AppendField(node_->text, key, value);
}

void Event::AddEcho(std::string_view key, std::string_view value) {
  if (value.size() <= kEchoBytes) {
    AppendField(node_->text, key, value);
    return;
  }
  // Not inside a character: back to the first byte of the one that would be split.
  std::size_t cut = kEchoBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80 &&
         kEchoBytes - cut < 3) {
    --cut;
  }
  std::string shown(value.substr(0, cut));
  shown += "...(cut, ";
  AppendDecimal(shown, static_cast<uint64_t>(value.size()));
  shown += " bytes)";
  AppendField(node_->text, key, shown);
}

void Event::AddInt(std::string_view key, int64_t value) {
  LineBuffer& out = node_->text;
  text::AppendEscapedBetween<text::kLogRules>(out, ",\"", key, "\":");
  AppendDecimal(out, value);
}

void Event::Send(std::string_view msg, const char* file, uint_least32_t line, bool limited) {
  const int64_t nanos = absl::GetCurrentTimeNanos();
  if (limited && exit_status_ == 0 &&
      !RepeatCounts().Admit(level_, msg, file, line, SecondOf(nanos))) {
    Discard();
    if (Observer* o = line_observer.load(std::memory_order_acquire)) {
      o->Dropped(Observer::DropReason::kRepeatLimit, 1);
    }
    StartReporter();
    return;
  }
  LineBuffer& out = node_->text;
  ThreadFields& fields = thread_fields;
  AppendTime(out, fields, nanos);
  AppendCaller(out, fields, file, line);
  if (!msg.empty()) AppendOwnField(out, ",\"message\":\"", msg);
  out.append("}\n", 2);
  internal::Node* node = node_;
  node_ = nullptr;
  if (Observer* o = line_observer.load(std::memory_order_acquire)) o->Line(level_);
  // The counts of what was left out belong before the line that ends the process.
  if (exit_status_ > 0) internal::ReportRepeats(INT64_MAX);
  writer->Queue(node);
  if (exit_status_ > 0) internal::ExitFatal(exit_status_);
}

void Event::Discard() {
  internal::RecycleNode(node_);
  node_ = nullptr;
}

// ---- the logger ----

Event Logger::Debug() { return internal::StartEvent(Level::kDebug, false, 0); }
Event Logger::Info() { return internal::StartEvent(Level::kInfo, false, 0); }
Event Logger::Error() { return internal::StartEvent(Level::kError, false, 0); }
Event Logger::Fatal() { return internal::StartEvent(Level::kFatal, false, 1); }
Event Logger::WithLevel(Level level) {
  return internal::StartEvent(level, false, level == Level::kFatal ? 1 : 0);
}

void internal::Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    RingWriter::Options options;
    options.fd = output_fd;
    options.slots = kRingBufferSize;
    options.drop_alert = DropAlert;
    options.held = start_held;
    writer = new RingWriter(std::move(options));
    ready.store(true, std::memory_order_release);
  });
}

void internal::ReportRepeats(int64_t before) {
  (void)RepeatCounts().TakeCounts(before, [](const Repeats& r) {
    Event e = StartEvent(r.level, false, 0);
    if (!e.Enabled()) return;
    e.Int("suppressed", static_cast<int64_t>(r.suppressed));
    e.Send(r.message, r.file, r.line, false);
  });
}

void internal::ExitFatal(int status) {
  if (before_fatal_exit != nullptr) before_fatal_exit();
  DrainAndExit(status);
}

void DrainAndExit(int status) {
  // The last lines are only queued: give the writer a bounded moment to write them, so that
  // the lines that say why the process ends are there, while a blocked standard output still
  // cannot hold the exit up. The counts of lines left out are among them.
  if (RingWriter* const w = SetUpWriter()) {
    internal::ReportRepeats(INT64_MAX);
    static std::mutex mu;
    static std::condition_variable flushed;
    static bool done = false;
    std::thread([w] {
      w->Flush();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      flushed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(mu);
    flushed.wait_for(lock, std::chrono::seconds(1), [] { return done; });
  }
  _exit(status);
}

void SetObserver(Observer* observer) { line_observer.store(observer, std::memory_order_release); }

Logger& GetLogger() {
  if (!internal::ready.load(std::memory_order_acquire)) internal::Initialize();
  static Logger logger;
  return logger;
}

namespace internal {

void SetOutput(int fd) { output_fd = fd; }

void HoldWriter() { start_held = true; }

void ReleaseWriter() {
  if (RingWriter* const w = SetUpWriter()) {
    w->Release();
  } else {
    start_held = false;
  }
}

void Flush() {
  if (RingWriter* const w = SetUpWriter()) w->Flush();
}

void SetBeforeFatalExit(void (*hook)()) { before_fatal_exit = hook; }

}  // namespace internal

}  // namespace logger
