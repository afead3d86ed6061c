#include "pkg/json/json.h"

#include <absl/time/civil_time.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/text/escape.h"
#include "pkg/text/rfc3339.h"

namespace json {

namespace {

// Every piece is written straight into the output: room for its longest form is made
// first, the bytes are written through a pointer, and the length is set to what was used.
// `write(char* at)` returns the end of what it wrote.
template <typename Write>
void AppendAtMost(std::string& out, size_t max, Write&& write) {
  const size_t old = out.size();
  out.resize_and_overwrite(
      old + max, [&](char* p, size_t) { return static_cast<size_t>(write(p + old) - p); });
}

// The opening quote of a text, with the comma of an array member or an object member in
// front when one goes there.
std::string_view OpeningQuote(bool comma) {
  return comma ? std::string_view(",\"") : std::string_view("\"");
}

// ---------------------------------------------------------------------------------------
// Numbers and times

// Room for the longest double: "-2.2250738585072014e-308", or 21 digits and a sign.
constexpr size_t kMaxDouble = 32;

char* WriteDouble(char* w, double v) {
  if (v == 0) {
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  if (v < 0) *w++ = '-';
  const double a = std::fabs(v);
  // The shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX[X].
  char sci[32];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
  char digits[20];
  int n = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  const bool exp_negative = q[1] == '-';
  int exp = 0;
  for (q += 2; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_negative) exp = -exp;

  if (a >= 1e-6 && a < 1e21) {
    if (exp < 0) {  // 0.000ddd
      *w++ = '0';
      *w++ = '.';
      for (int i = -1; i > exp; --i) *w++ = '0';
      std::memcpy(w, digits, static_cast<size_t>(n));
      return w + n;
    }
    if (exp + 1 >= n) {  // whole: ddd000
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
      for (int i = n; i <= exp; ++i) *w++ = '0';
      return w;
    }
    // dd.ddd
    std::memcpy(w, digits, static_cast<size_t>(exp + 1));
    w += exp + 1;
    *w++ = '.';
    std::memcpy(w, digits + exp + 1, static_cast<size_t>(n - exp - 1));
    return w + (n - exp - 1);
  }
  // d[.ddd]e±X
  *w++ = digits[0];
  if (n > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, static_cast<size_t>(n - 1));
    w += n - 1;
  }
  *w++ = 'e';
  *w++ = exp < 0 ? '-' : '+';
  return std::to_chars(w, w + 4, exp < 0 ? -exp : exp).ptr;
}

// Room for the time text and its two quotes.
constexpr size_t kMaxTime = text::kMaxRFC3339Size + 2;

// A 64-bit integer in decimal, with `comma` (0 for none) in front.
template <typename Int>
void AppendInteger(std::string& out, char comma, Int v) {
  AppendAtMost(out, 1 + 20, [&](char* w) {
    if (comma != 0) *w++ = comma;
    return std::to_chars(w, w + 20, v).ptr;
  });
}

bool InRfc3339Range(const absl::CivilSecond& c) { return c.year() >= 0 && c.year() <= 9999; }

errors::Error UnsupportedDouble(double v) {
  if (std::isnan(v)) return errors::New("json: cannot write NaN");
  return errors::New(v < 0 ? "json: cannot write -Inf" : "json: cannot write +Inf");
}

}  // namespace

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  AppendAtMost(out, kMaxDouble, [&](char* w) { return WriteDouble(w, v); });
  return true;
}

bool AppendTime(std::string& out, const timeutil::Instant& t) {
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  if (!InRfc3339Range(ci.cs)) return false;
  AppendAtMost(out, kMaxTime,
               [&](char* w) { return text::WriteRFC3339(w, ci, text::Fraction::kUpToNanos); });
  return true;
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::Fail(errors::Error err) {
  err_ = std::move(err);
  out_.clear();
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (open_.empty()) {
    if (done_) {
      Fail(errors::New("json: a second value after the finished one"));
      return false;
    }
    return true;
  }
  if (open_.back() == '{') {
    if (!after_key_) {
      Fail(errors::New("json: object member without a key"));
      return false;
    }
    after_key_ = false;
    return true;
  }
  return true;
}

// In an array, the comma before a value; none in an object (Key wrote it) or at the top.
char Writer::Comma() const {
  return need_comma_ && !open_.empty() && open_.back() == '[' ? ',' : 0;
}

void Writer::Open(char kind) {
  if (!BeforeValue()) return;
  const char comma = Comma();
  AppendAtMost(out_, 2, [&](char* w) {
    if (comma != 0) *w++ = comma;
    *w++ = kind;
    return w;
  });
  open_.push_back(kind);
  need_comma_ = false;
}

void Writer::Close(char kind) {
  if (err_) return;
  if (open_.empty() || open_.back() != kind || after_key_) {
    Fail(errors::New(kind == '{' ? "json: end of an object that is not open"
                                 : "json: end of an array that is not open"));
    return;
  }
  open_.pop_back();
  out_.push_back(kind == '{' ? '}' : ']');
  AfterValue();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndObject() {
  Close('{');
  return *this;
}

Writer& Writer::EndArray() {
  Close('[');
  return *this;
}

// Key and String are flattened: with the string's growth inlined, the escaper's room and
// punctuation become constants here instead of captures handed to an out-of-line call,
// which saves about 7% of the instructions of the 10,000-vehicle fleet report.
[[gnu::flatten]] Writer& Writer::Key(std::string_view key) {
  if (err_) return *this;
  if (open_.empty() || open_.back() != '{' || after_key_) {
    Fail(errors::New("json: key outside an object member list"));
    return *this;
  }
  text::AppendEscapedBetween<text::kJSONRules>(out_, OpeningQuote(need_comma_), key, "\":");
  after_key_ = true;
  return *this;
}

[[gnu::flatten]] Writer& Writer::String(std::string_view value) {
  if (!BeforeValue()) return *this;
  text::AppendEscapedBetween<text::kJSONRules>(out_, OpeningQuote(Comma() != 0), value, "\"");
  AfterValue();
  return *this;
}

Writer& Writer::Double(double v) {
  if (!BeforeValue()) return *this;
  if (!std::isfinite(v)) {
    Fail(UnsupportedDouble(v));
    return *this;
  }
  const char comma = Comma();
  AppendAtMost(out_, 1 + kMaxDouble, [&](char* w) {
    if (comma != 0) *w++ = comma;
    return WriteDouble(w, v);
  });
  AfterValue();
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (!BeforeValue()) return *this;
  AppendInteger(out_, Comma(), v);
  AfterValue();
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (!BeforeValue()) return *this;
  AppendInteger(out_, Comma(), v);
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 6, [&](char* w) {
    if (comma != 0) *w++ = comma;
    std::memcpy(w, v ? "true" : "false", v ? 4 : 5);
    return w + (v ? 4 : 5);
  });
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 5, [&](char* w) {
    if (comma != 0) *w++ = comma;
    std::memcpy(w, "null", 4);
    return w + 4;
  });
  AfterValue();
  return *this;
}

Writer& Writer::Time(const timeutil::Instant& t) {
  if (!BeforeValue()) return *this;
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  if (!InRfc3339Range(ci.cs)) {
    Fail(errors::New("json: cannot write a time whose year is outside 0000-9999"));
    return *this;
  }
  const char comma = Comma();
  AppendAtMost(out_, 1 + kMaxTime, [&](char* w) {
    if (comma != 0) *w++ = comma;
    *w++ = '"';
    w = text::WriteRFC3339(w, ci, text::Fraction::kUpToNanos);
    *w++ = '"';
    return w;
  });
  AfterValue();
  return *this;
}

std::expected<std::string, errors::Error> Writer::Finish(bool newline) && {
  if (!err_ && !done_) Fail(errors::New("json: the value is unfinished"));
  if (err_) return std::unexpected(err_);
  if (newline) out_.push_back('\n');
  return std::move(out_);
}

}  // namespace json
