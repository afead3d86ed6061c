#include "pkg/json/json.h"

#include <absl/time/civil_time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace json {

namespace {

// How AppendQuoted treats each byte: copied as it is, escaped (ASCII), or the start of a
// sequence that must be checked as UTF-8 (every byte from 0x80 up).
enum : uint8_t { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kEscape;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = kEscape;
  for (int b = 0x80; b < 0x100; ++b) c[b] = kMultiByte;
  return c;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, 6);
    }
  }
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `p` (first byte >= 0x80), or 0 when
// none does: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short. The second byte's range rules out the last three.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const size_t left = static_cast<size_t>(end - p);
  if (b0 < 0xC2) return 0;  // 0x80-0xBF continuation, 0xC0/0xC1 overlong
  if (b0 < 0xE0) return left >= 2 && IsContinuation(p[1]) ? 2 : 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0xF0) {
    if (b0 == 0xE0) lo = 0xA0;       // overlong below U+0800
    else if (b0 == 0xED) hi = 0x9F;  // U+D800-U+DFFF
    return left >= 3 && p[1] >= lo && p[1] <= hi && IsContinuation(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (b0 == 0xF0) lo = 0x90;       // overlong below U+10000
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    return left >= 4 && p[1] >= lo && p[1] <= hi && IsContinuation(p[2]) &&
                   IsContinuation(p[3])
               ? 4
               : 0;
  }
  return 0;
}

char* TwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

errors::Error UnsupportedDouble(double v) {
  if (std::isnan(v)) return errors::New("json: cannot write NaN");
  return errors::New(v < 0 ? "json: cannot write -Inf" : "json: cannot write +Inf");
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  out.push_back('"');
  while (p < end) {
    const uint8_t cls = kClasses[*p];
    if (cls == kPlain) {
      ++p;
      continue;
    }
    if (cls == kMultiByte) {
      const size_t n = SequenceLength(p, end);
      const bool line_sep = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (n != 0 && !line_sep) {  // valid and harmless: stays in the run
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (n == 0) {
        out.append("\\ufffd", 6);
        p += 1;
      } else {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    AppendEscape(out, *p);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(res.ptr - sci)));
  const char* q = sci;
  const bool negative = *q == '-';
  if (negative) ++q;
  char digits[20];
  int n = 0;
  for (; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, res.ptr, exp);  // from_chars takes "-07"

  char buf[48];
  char* w = buf;
  if (negative) *w++ = '-';
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    if (exp < 0) {  // 0.000ddd
      *w++ = '0';
      *w++ = '.';
      for (int i = -1; i > exp; --i) *w++ = '0';
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
    } else if (exp + 1 >= n) {  // whole: ddd000
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
      for (int i = n; i <= exp; ++i) *w++ = '0';
    } else {  // dd.ddd
      std::memcpy(w, digits, static_cast<size_t>(exp + 1));
      w += exp + 1;
      *w++ = '.';
      std::memcpy(w, digits + exp + 1, static_cast<size_t>(n - exp - 1));
      w += n - exp - 1;
    }
  } else {  // d[.ddd]e±X
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<size_t>(n - 1));
      w += n - 1;
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    w = std::to_chars(w, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, static_cast<size_t>(w - buf));
  return true;
}

bool AppendTime(std::string& out, const timeutil::Instant& t) {
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  const absl::CivilSecond& c = ci.cs;
  if (c.year() < 0 || c.year() > 9999) return false;
  char buf[40];
  char* w = buf;
  const int year = static_cast<int>(c.year());
  w = TwoDigits(w, year / 100);
  w = TwoDigits(w, year % 100);
  *w++ = '-';
  w = TwoDigits(w, c.month());
  *w++ = '-';
  w = TwoDigits(w, c.day());
  *w++ = 'T';
  w = TwoDigits(w, c.hour());
  *w++ = ':';
  w = TwoDigits(w, c.minute());
  *w++ = ':';
  w = TwoDigits(w, c.second());
  int64_t ns = absl::ToInt64Nanoseconds(ci.subsecond);
  if (ns > 0) {
    int len = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --len;
    }
    *w++ = '.';
    for (int i = len - 1; i >= 0; --i) {
      w[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    w += len;
  }
  if (ci.offset == 0) {
    *w++ = 'Z';
  } else {
    *w++ = ci.offset < 0 ? '-' : '+';
    const int minutes = (ci.offset < 0 ? -ci.offset : ci.offset) / 60;
    w = TwoDigits(w, minutes / 60);
    *w++ = ':';
    w = TwoDigits(w, minutes % 60);
  }
  out.append(buf, static_cast<size_t>(w - buf));
  return true;
}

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
  if (need_comma_) out_.push_back(',');
  return true;
}


Writer& Writer::BeginObject() {
  if (!BeforeValue()) return *this;
  out_.push_back('{');
  open_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_.push_back('[');
  open_.push_back('[');
  need_comma_ = false;
  return *this;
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

Writer& Writer::EndObject() {
  Close('{');
  return *this;
}

Writer& Writer::EndArray() {
  Close('[');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (err_) return *this;
  if (open_.empty() || open_.back() != '{' || after_key_) {
    Fail(errors::New("json: key outside an object member list"));
    return *this;
  }
  if (need_comma_) out_.push_back(',');
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (!BeforeValue()) return *this;
  AppendQuoted(out_, text);
  AfterValue();
  return *this;
}

Writer& Writer::Double(double v) {
  if (!BeforeValue()) return *this;
  if (!AppendDouble(out_, v)) {
    Fail(UnsupportedDouble(v));
    return *this;
  }
  AfterValue();
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (!BeforeValue()) return *this;
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  AfterValue();
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (!BeforeValue()) return *this;
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (!BeforeValue()) return *this;
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  out_.append("null", 4);
  AfterValue();
  return *this;
}

Writer& Writer::Time(const timeutil::Instant& t) {
  if (!BeforeValue()) return *this;
  out_.push_back('"');
  if (!AppendTime(out_, t)) {
    Fail(errors::New("json: cannot write a time whose year is outside 0000-9999"));
    return *this;
  }
  out_.push_back('"');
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
