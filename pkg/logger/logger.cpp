#include "pkg/logger/logger.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <absl/time/clock.h>

#include "pkg/logger/logger_internal.h"
#include "pkg/logger/writer.h"
#include "pkg/utils/envtool/env.h"
#include "pkg/utils/timeutil/instant.h"

namespace logger {

namespace internal {
std::atomic<bool> ready{false};
std::atomic<int8_t> globalLevel{static_cast<int8_t>(Level::Trace)};
}  // namespace internal

namespace {

// Settings of the test seams (logger_internal.h), read once by the set-up.
int outputFd = STDOUT_FILENO;
bool startHeld = false;
void (*beforeFatalExit)() = nullptr;

// The process-wide writer; made by the set-up and never destroyed.
RingWriter* writer = nullptr;

struct LevelEntry {
  Level level;
  std::string_view name;
};

constexpr std::array<LevelEntry, 9> kLevels{{
    {Level::Trace, "trace"},
    {Level::Debug, "debug"},
    {Level::Info, "info"},
    {Level::Warn, "warn"},
    {Level::Error, "error"},
    {Level::Fatal, "fatal"},
    {Level::Panic, "panic"},
    {Level::NoLevel, ""},
    {Level::Disabled, "disabled"},
}};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// ---- escaping ----

enum ByteClass : uint8_t { kPlain, kShort, kControl, kHigh };

struct EscapeTable {
  ByteClass cls[256];
  char shortForm[256];
};

constexpr EscapeTable makeEscapeTable() {
  EscapeTable t{};
  for (int c = 0; c < 256; ++c) {
    t.cls[c] = c < 0x20 || c == 0x7F ? kControl : c >= 0x80 ? kHigh : kPlain;
    t.shortForm[c] = 0;
  }
  const std::pair<char, char> shorts[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                          {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (auto [c, e] : shorts) {
    t.cls[static_cast<unsigned char>(c)] = kShort;
    t.shortForm[static_cast<unsigned char>(c)] = e;
  }
  return t;
}

constexpr EscapeTable kEscape = makeEscapeTable();

// Length of the well-formed UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The position of the first byte from `i` on that needs a look (below 0x20, quotation
// mark, backslash, 0x7F, or 0x80 and up), or `n` when there is none.
[[gnu::always_inline]] inline std::size_t findSpecial(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // A signed comparison with 0x20 catches the control bytes and every byte from 0x80 up.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  auto specials = [&](__m128i x) {
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, below), _mm_cmpeq_epi8(x, quote)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(x, del)));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  for (; i + 16 <= n; i += 16) {
    const unsigned m = specials(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  const std::size_t rest = n - i;
  if (rest == 0) return n;
  if (n >= 16) {
    // The last 16 bytes, without those already looked at.
    const unsigned shift = static_cast<unsigned>(16 - rest);
    const unsigned m = specials(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> shift;
    return m != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  }
  // Short texts: two loads that overlap in the middle and stay inside the text.
  std::size_t half;
  __m128i x;
  if (rest >= 8) {
    half = 8;
    int64_t lo, hi;
    std::memcpy(&lo, p + i, 8);
    std::memcpy(&hi, p + n - 8, 8);
    x = _mm_set_epi64x(hi, lo);
  } else if (rest >= 4) {
    half = 4;
    int32_t lo, hi;
    std::memcpy(&lo, p + i, 4);
    std::memcpy(&hi, p + n - 4, 4);
    x = _mm_set_epi32(0x61616161, 0x61616161, hi, lo);  // padded with 'a'
  } else {
    for (; i < n; ++i) {
      if (kEscape.cls[p[i]] != kPlain) return i;
    }
    return n;
  }
  const unsigned m = specials(x);
  const unsigned first = m & ((1u << half) - 1);
  if (first != 0) return i + static_cast<std::size_t>(__builtin_ctz(first));
  const unsigned second = (m >> half) & ((1u << half) - 1);
  return second != 0 ? n - half + static_cast<std::size_t>(__builtin_ctz(second)) : n;
#else
  while (i < n && kEscape.cls[p[i]] == kPlain) ++i;
  return i;
#endif
}

// Appends `text` escaped to `out`, a std::string or a LineBuffer.
template <class Out>
void escapeInto(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while ((i = findSpecial(p, i, n)) < n) {
    const unsigned char c = p[i];
    const ByteClass cls = kEscape.cls[c];
    if (cls == kHigh) {
      if (const std::size_t len = utf8Length(p + i, n - i); len != 0) {
        i += len;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    if (cls == kShort) {
      const char e[2] = {'\\', kEscape.shortForm[c]};
      out.append(e, 2);
    } else if (cls == kControl) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      out.append("\\ufffd", 6);
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

using internal::LineBuffer;

template <class Out, class Int>
void appendDecimal(Out& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ,"key":"value"
void appendField(LineBuffer& out, std::string_view key, std::string_view value) {
  out.append(",\"", 2);
  escapeInto(out, key);
  out.append("\":\"", 3);
  escapeInto(out, value);
  out.push_back('"');
}

// The same for the logger's own keys, which need no escaping: `prefix` is ,"key":"
void appendOwnField(LineBuffer& out, std::string_view prefix, std::string_view value) {
  out.append(prefix);
  escapeInto(out, value);
  out.push_back('"');
}

// What a thread keeps between its lines: the "time" field of the current second and the
// "caller" fields of the call sites it logged from last, one per place of a small table.
struct ThreadFields {
  int64_t second = INT64_MIN;
  std::string time;
  struct Caller {
    const char* file = nullptr;
    uint_least32_t line = 0;
    std::string field;
  };
  Caller callers[64];
};

thread_local ThreadFields threadFields;

// ,"time":"2024-03-01T10:00:00+01:00", the clock in the local zone truncated to the second.
// The text changes once a second (the zone's offset, too, changes only at a whole second).
void appendTime(LineBuffer& out, ThreadFields& fields) {
  const int64_t nanos = absl::GetCurrentTimeNanos();
  const int64_t second = nanos >= 0 ? nanos / 1'000'000'000 : (nanos + 1) / 1'000'000'000 - 1;
  if (second != fields.second) {
    const timeutil::Instant now{absl::FromUnixNanos(nanos), timeutil::LocalZone()};
    fields.time = ",\"time\":\"" + timeutil::FormatRFC3339(now) + "\"";
    fields.second = second;
  }
  out.append(fields.time);
}

// ,"caller":"/path/to/file.cpp:42"
void appendCaller(LineBuffer& out, ThreadFields& fields, const std::source_location& where) {
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') return;
  const uint_least32_t line = where.line();
  const std::size_t index =
      ((reinterpret_cast<std::uintptr_t>(file) >> 3) ^ (line * 2654435761u)) % 64;
  ThreadFields::Caller& c = fields.callers[index];
  if (c.file != file || c.line != line) {
    c.field = ",\"caller\":\"";
    escapeInto(c.field, file);
    c.field.push_back(':');
    appendDecimal(c.field, static_cast<uint64_t>(line));
    c.field.push_back('"');
    c.file = file;
    c.line = line;
  }
  out.append(c.field);
}

std::string_view trimFunction(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

std::string_view baseName(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

void dropAlert(uint64_t missed) {
  GetLogger().Error().Msgf("logger dropped %d messages", missed);
}

}  // namespace

// ---- levels ----

std::string_view LevelName(Level level) {
  for (const auto& e : kLevels) {
    if (e.level == level) return e.name;
  }
  return "";
}

errors::Error SetGlobalLevel(std::string_view text) {
  std::optional<Level> parsed;
  for (const auto& e : kLevels) {
    if (equalsIgnoringCase(text, e.name)) parsed = e.level;
  }
  if (!parsed) {
    const std::optional<int64_t> number = envtool::ParseInt(text);
    if (!number) return errors::New("unknown level \"" + std::string(text) + "\"");
    if (*number < -128 || *number > 127) {
      return errors::New("level \"" + std::string(text) + "\" out of range -128..127");
    }
    parsed = static_cast<Level>(static_cast<int8_t>(*number));
  }
  internal::globalLevel.store(static_cast<int8_t>(*parsed), std::memory_order_relaxed);
  return {};
}

Level GlobalLevel() {
  return static_cast<Level>(internal::globalLevel.load(std::memory_order_relaxed));
}

// ---- texts ----

void AppendEscaped(std::string& out, std::string_view text) { escapeInto(out, text); }

std::string MarshalFrames(std::span<const errors::Frame> frames) {
  std::string out;
  for (const errors::Frame& f : frames) {
    std::string_view func = "unknown";
    std::string_view source = "unknown";
    int64_t line = 0;
    if (!f.function.empty()) {
      func = trimFunction(f.function);
      line = f.line;
      if (!f.file.empty()) source = baseName(f.file);
    }
    out.append("func:");
    out.append(func);
    out.append(" line:");
    appendDecimal(out, line);
    out.append(" source:");
    out.append(source);
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> MarshalStack(const errors::Error& err) {
  if (!err.HasStack()) return std::nullopt;
  const std::vector<errors::Frame> frames = err.Stack();
  return MarshalFrames(frames);
}

void FormatArg::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out.append(text_);
      break;
    case Kind::Signed:
      appendDecimal(out, signed_);
      break;
    case Kind::Unsigned:
      appendDecimal(out, unsigned_);
      break;
    case Kind::Duration:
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
        verb == 'v' || (verb == 's' && kind == FormatArg::Kind::Text) ||
        (verb == 'd' && (kind == FormatArg::Kind::Signed || kind == FormatArg::Kind::Unsigned));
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

Event::Event(Level level, bool stack, bool fatal)
    : node_(internal::AcquireNode()), level_(level), stack_(stack), fatal_(fatal) {
  // {"level":"info"
  static const std::array<std::string, 9> kPrefixes = [] {
    std::array<std::string, 9> prefixes;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      prefixes[i] = "{\"level\":\"" + std::string(kLevels[i].name) + "\"";
    }
    return prefixes;
  }();
  LineBuffer& out = node_->text;
  out.clear();
  const int index = static_cast<int>(level) - static_cast<int>(Level::Trace);
  if (index >= 0 && index < static_cast<int>(kPrefixes.size())) {
    out.append(kPrefixes[static_cast<std::size_t>(index)]);
  } else {
    out.append("{\"level\":\"\"", 11);  // a number without a name
  }
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (node_ != nullptr) discard();
    node_ = other.node_;
    level_ = other.level_;
    stack_ = other.stack_;
    fatal_ = other.fatal_;
    other.node_ = nullptr;
  }
  return *this;
}

void Event::addError(const errors::Error& err) {
  LineBuffer& out = node_->text;
  if (stack_) {
    if (std::optional<std::string> stack = MarshalStack(err)) {
      appendOwnField(out, ",\"stack\":\"", *stack);
    }
  }
  appendOwnField(out, ",\"error\":\"", err.Text());
}

void Event::addStr(std::string_view key, std::string_view value) {
  appendField(node_->text, key, value);
}

void Event::addInt(std::string_view key, int64_t value) {
  LineBuffer& out = node_->text;
  out.append(",\"", 2);
  escapeInto(out, key);
  out.append("\":", 2);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void Event::send(std::string_view msg, const std::source_location& where) {
  LineBuffer& out = node_->text;
  ThreadFields& fields = threadFields;
  appendTime(out, fields);
  appendCaller(out, fields, where);
  if (!msg.empty()) appendOwnField(out, ",\"message\":\"", msg);
  out.append("}\n", 2);
  internal::Node* node = node_;
  node_ = nullptr;
  writer->Queue(node);
  if (fatal_) internal::ExitFatal();
}

void Event::discard() {
  internal::RecycleNode(node_);
  node_ = nullptr;
}

// ---- the logger ----

Event Logger::Debug() { return internal::startEvent(Level::Debug, false, false); }
Event Logger::Info() { return internal::startEvent(Level::Info, false, false); }
Event Logger::Error() { return internal::startEvent(Level::Error, false, false); }
Event Logger::Fatal() { return internal::startEvent(Level::Fatal, false, true); }
Event Logger::WithLevel(Level level) {
  return internal::startEvent(level, false, level == Level::Fatal);
}

void internal::Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An unusable LOG_LEVEL is ignored: the level stays trace and every line is written.
    (void)SetGlobalLevel(envtool::GetEnv("LOG_LEVEL", "info"));
    RingWriter::Options options;
    options.fd = outputFd;
    options.slots = RING_BUFFER_SIZE;
    options.dropAlert = dropAlert;
    options.held = startHeld;
    writer = new RingWriter(std::move(options));
    ready.store(true, std::memory_order_release);
  });
}

void internal::ExitFatal() {
  if (beforeFatalExit != nullptr) beforeFatalExit();
  // The fatal line is only queued: give the writer a bounded moment to write it and every
  // line before it, so that the line that says why the process ends is there, while a
  // blocked standard output still cannot hold the exit up.
  if (writer != nullptr) {
    static std::mutex mu;
    static std::condition_variable flushed;
    static bool done = false;
    std::thread([] {
      writer->Flush();
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      flushed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(mu);
    flushed.wait_for(lock, std::chrono::seconds(1), [] { return done; });
  }
  _exit(1);
}

Logger& GetLogger() {
  if (!internal::ready.load(std::memory_order_acquire)) internal::Initialize();
  static Logger logger;
  return logger;
}

namespace internal {

void SetOutput(int fd) { outputFd = fd; }

void HoldWriter() { startHeld = true; }

void ReleaseWriter() {
  if (writer != nullptr) {
    writer->Release();
  } else {
    startHeld = false;
  }
}

void Flush() {
  if (writer != nullptr) writer->Flush();
}

void SetBeforeFatalExit(void (*hook)()) { beforeFatalExit = hook; }

}  // namespace internal

}  // namespace logger
