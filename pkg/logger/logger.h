// The process-wide structured logger: JSON lines on standard output.
//
//   logger::Info().Msgf("Cost service listening on http://0.0.0.0:%s", port);
//   logger::Error().Err(err).Str("vin", vin).Msg("Failed to get VIN cost");
//
// A level call starts an event, field calls append to it in call order, and Msg or Msgf
// sends it. A line holds, in this order: "level", the fields, "time" (local zone, whole
// seconds), "caller" (source path and line of the Msg/Msgf call) and "message". An attached
// error adds "stack" (error and fatal events only, when the error recorded one) and "error"
// with the error's text; every key of a line is unique, so any JSON reader keeps the cause.
// Keys and values are escaped by the log's own rules (text::kLogRules in
// pkg/text/escape.h): 0x7F is escaped, "<", ">", "&" and U+2028/U+2029 are not.
//
// Lines go through a ring of kRingBufferSize lines to one writer thread; logging never
// waits for the output. When the writer falls a whole ring behind, the oldest unwritten
// lines are lost and the error line "logger dropped N messages" follows the gap.
//
// Repeats are bounded (SetRepeatLimit): of the lines of one kind (the same level, message
// and call site) sent within one second, the first `limit` are written and the others only
// counted. Once that second has ended, one line of the kind says how many were left out: its
// level, "suppressed" with the count, and the kind's own caller and message. So the first
// line of every kind is always written, a flood costs a few lines a second, and a search
// for a message finds its count too. Fatal lines are never held back.
//
// The lowest level written is the global level (SetGlobalLevel; info until it is set). An
// event whose level is filtered out costs one atomic load and formats nothing. Sending a
// fatal event ends the process, with status 1 unless the event says otherwise, once its line
// and every line before it are written, or after one second when standard output takes
// nothing; a filtered-out fatal level call ends it at once, without a line.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/errors.h"

namespace logger {

// Severity; a higher number is more severe.
enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,  // written and parsed as the empty text
  kDisabled = 7,
};

// Lines the ring holds.
inline constexpr std::size_t kRingBufferSize = 1000;

// "trace", "debug", ..., "" for kNoLevel, "disabled". A number outside the table gives "".
std::string_view LevelName(Level level);

// A level name in any case, the empty text (kNoLevel), or a decimal integer from -128 to
// 127 with an optional sign, as a level; absent for anything else.
std::optional<Level> ParseLevel(std::string_view level);

// Makes `level` the global level: events below it are not written. Any thread, any time;
// events started afterwards follow it.
void SetGlobalLevel(Level level);
// ParseLevel(level) made the global level. Anything ParseLevel refuses is an error naming
// the value, and the global level stays as it was.
errors::Error SetGlobalLevel(std::string_view level);

// The global level (Info until SetGlobalLevel).
Level GlobalLevel();

// Lines of one kind written a second (see above); 0, the start value, writes every line.
// Any thread, any time.
void SetRepeatLimit(int64_t limit);

// The most bytes of a value that Event::Echo writes.
inline constexpr std::size_t kEchoBytes = 1024;

// The stack an error recorded itself, as text: one line per frame, innermost first,
// "func:NAME line:N source:FILE\n". Absent when the error (the outermost value only)
// recorded none.
std::optional<std::string> MarshalStack(const errors::Error& err);

// The lines of MarshalStack for `frames`. NAME is the function name without anything up to
// its last "/" and then up to and including its first "."; FILE is the base name of the
// source file; a frame without a function name is "func:unknown line:0 source:unknown".
std::string MarshalFrames(std::span<const errors::Frame> frames);

// Appends `value` escaped as the log writes texts (text::kLogRules), without the quotation
// marks; for tools that look for a line by its texts.
void AppendEscaped(std::string& out, std::string_view value);

class Event;

namespace internal {
struct Node;
// Writes the lines that report the kinds left out in the seconds before Unix second
// `before` (the repeat limit's report, once a second and before the process exits).
void ReportRepeats(int64_t before);
// Starts an event at `level`: enabled when `level` is at least the global level. An
// `exit_status` above 0 makes it a fatal event, which ends the process with that status
// once sent; filtered out, it ends the process here.
inline Event StartEvent(Level level, bool stack, int exit_status);
}  // namespace internal

// One Msgf argument: a text, an integer or a duration.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kDuration };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::kText), text_(v == nullptr ? "" : v) {}
  template <std::integral T>
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = v;
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = v;
    }
  }
  FormatArg(absl::Duration v) : kind_(Kind::kDuration), duration_(v) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> v)
      : kind_(Kind::kDuration), duration_(absl::FromChrono(v)) {}

  Kind kind() const { return kind_; }
  // Appends the argument's plain form: the text, the decimal number, the compact duration.
  void AppendTo(std::string& out) const;

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  absl::Duration duration_;
};

// A Msgf format together with the place it is written, so that "caller" names the call site.
struct Format {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Format(
      const T& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

// Formats printf-style: %s a text, %d an integer, %v any argument in its plain form (a
// duration as 15m0s), %% a percent sign. A verb without an argument writes %!d(MISSING), a
// verb that does not suit its argument %!d(value), an unknown verb %!x(value), arguments
// left over %!(EXTRA value, ...).
std::string FormatMessage(std::string_view format, std::span<const FormatArg> args);

// A log event: holds the line being built, or nothing when its level is filtered out (then
// every call does nothing and formats nothing). Used by one thread from its level call to
// its Msg/Msgf; an event that is never sent writes nothing.
class Event {
 public:
  Event() = default;
  Event(Event&& other) noexcept
      : node_(other.node_),
        level_(other.level_),
        stack_(other.stack_),
        limited_(other.limited_),
        exit_status_(other.exit_status_) {
    other.node_ = nullptr;
  }
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (node_ != nullptr) Discard();
  }

  // Whether the event will write a line.
  bool Enabled() const { return node_ != nullptr; }

  // Attaches `err`: "stack" (when the stack flag is on and the error recorded one), then
  // "error" with its text. The absent error adds nothing.
  Event& Err(const errors::Error& err) {
    if (node_ != nullptr && err) AddError(err);
    return *this;
  }

  // Adds the text field `key`.
  Event& Str(std::string_view key, std::string_view value) {
    if (node_ != nullptr) AddStr(key, value);
    return *this;
  }

  // Adds the text field `key` for a value that echoes a request (a path, a VIN), which a
  // client may make as long as it likes: past kEchoBytes bytes it is cut, on a character
  // boundary, and "...(cut, N bytes)" with its whole length follows.
  Event& Echo(std::string_view key, std::string_view value) {
    if (node_ != nullptr) AddEcho(key, value);
    return *this;
  }

  // Adds the integer field `key`, written as a JSON number.
  Event& Int(std::string_view key, int64_t value) {
    if (node_ != nullptr) AddInt(key, value);
    return *this;
  }

  // Leaves the line out of the repeat limit: for a kind of line that is few by nature,
  // however fast its lines come (one per collection window, when many are collected at once).
  Event& Unlimited() {
    limited_ = false;
    return *this;
  }

  // Sends the event with `msg` as its message (none when empty).
  void Msg(std::string_view msg, std::source_location where = std::source_location::current()) {
    if (node_ != nullptr) Send(msg, where.file_name(), where.line(), limited_);
  }

  // Sends the event with the message FormatMessage(format, args...).
  template <class... Args>
  void Msgf(Format format, const Args&... args) {
    if (node_ == nullptr) return;
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    Send(FormatMessage(format.text, list), format.where.file_name(), format.where.line(), limited_);
  }

 private:
  friend Event internal::StartEvent(Level level, bool stack, int exit_status);
  Event(Level level, bool stack, int exit_status);

  void AddError(const errors::Error& err);
  void AddStr(std::string_view key, std::string_view value);
  void AddEcho(std::string_view key, std::string_view value);
  void AddInt(std::string_view key, int64_t value);
  // `limited`: subject to the repeat limit (the lines that report it are not).
  void Send(std::string_view msg, const char* file, uint_least32_t line, bool limited);
  friend void internal::ReportRepeats(int64_t before);
  void Discard();

  internal::Node* node_ = nullptr;
  Level level_ = Level::kNoLevel;
  bool stack_ = false;
  bool limited_ = true;  // subject to the repeat limit
  int exit_status_ = 0;  // above 0: a fatal event, ending the process with it
};

namespace internal {
extern std::atomic<bool> ready;
extern std::atomic<int8_t> global_level;
// The one-time set-up; callers that come while it runs wait for it.
void Initialize();
[[noreturn]] void ExitFatal(int status);
}  // namespace internal

// The process-wide logger. Its level calls make events without the stack flag.
class Logger {
 public:
  Event Debug();
  Event Info();
  Event Error();
  Event Fatal();
  // An event at `level`, the exit action included for Fatal.
  Event WithLevel(Level level);

 private:
  friend Logger& GetLogger();
  Logger() = default;
};

// The process-wide logger, set up on the first call (the writer started).
Logger& GetLogger();

// Ends the process with `status` once the writer has caught up with every line queued
// before the call, or after one second when standard output takes nothing; at once when
// nothing was ever logged. A fatal event exits this way; so does a service that a signal
// ends.
[[noreturn]] void DrainAndExit(int status = 1);

inline Event internal::StartEvent(Level level, bool stack, int exit_status) {
  if (!ready.load(std::memory_order_acquire)) [[unlikely]]
    Initialize();
  if (static_cast<int8_t>(level) < global_level.load(std::memory_order_relaxed)) {
    if (exit_status > 0) ExitFatal(exit_status);
    return Event();
  }
  return Event(level, stack, exit_status);
}

// Level calls. Error and Fatal attach the stack of an error that recorded one. Fatal ends
// the process with status 1, or with `exit_status` (1..255) when given: a start-up that
// refuses its settings exits 2, as for a bad argument.
inline Event Debug() { return internal::StartEvent(Level::kDebug, false, 0); }
inline Event Info() { return internal::StartEvent(Level::kInfo, false, 0); }
inline Event Error() { return internal::StartEvent(Level::kError, true, 0); }
inline Event Fatal() { return internal::StartEvent(Level::kFatal, true, 1); }
inline Event Fatal(int exit_status) {
  return internal::StartEvent(Level::kFatal, true, exit_status);
}

}  // namespace logger
