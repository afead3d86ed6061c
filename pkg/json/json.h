// The JSON writer of the HTTP answers.
//
// Output is compact (no blanks, no line breaks). Text is UTF-8 between quotation marks,
// escaped by text::kJSONRules (pkg/text/escape.h): \" \\ \n \r \t \b \f; every other byte
// below 0x20 as \u00XX (lower-case hex); "<" ">" "&" as \u003c \u003e \u0026; U+2028 and
// U+2029 as \u2028 and \u2029; each byte that is not part of a valid UTF-8 sequence as
// \ufffd. Keys are escaped the same way.
// 64-bit floats are written as the shortest decimal that reads back as the same number, in
// plain notation when 1e-6 <= |v| < 1e21 (whole values without a decimal point) and in
// exponent notation otherwise (1e-7, 1.5e+21). A NaN or an infinity fails the whole
// encoding. Times are RFC 3339 with up to nine fraction digits in their own zone.
//
// The writer does not reorder anything: callers write a record's members in the record's
// order and a document built from text keys with its keys sorted by byte value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace json {

// Builds one JSON value into a single buffer.
//
// The first failure (a NaN or an infinity, a time that RFC 3339 cannot express, or calls
// that do not form one well-nested value) clears the buffer, is kept in Error(), and makes
// every further call a no-op. Nothing of a failed encoding can therefore reach a client.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next object member; the member's value follows as the next call.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Double(double v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  // An absent record, list or map.
  Writer& Null();
  // RFC 3339 in the instant's own zone: 2024-03-01T10:00:00.5+05:30, "Z" for offset zero.
  // Fails for a year outside 0000-9999.
  Writer& Time(const timeutil::Instant& t);

  // The failure that stopped the encoding; absent while it is good.
  const errors::Error& Error() const { return err_; }
  // The bytes written so far; empty after a failure.
  const std::string& Bytes() const { return out_; }
  // Moves the bytes out, leaving the buffer empty.
  std::string Take() { return std::move(out_); }
  // Pre-sizes the buffer for about `n` bytes.
  void Reserve(std::size_t n) { out_.reserve(n); }

  // The finished value: its bytes (with one "\n" appended when `newline`), or the failure;
  // also a failure when no value, or an unfinished one, was written.
  [[nodiscard]] std::expected<std::string, errors::Error> Finish(bool newline) &&;

 private:
  // Called before every value: checks that a value may come here.
  bool BeforeValue();
  // The comma that goes before a value in an array (0 when none does).
  char Comma() const;
  void AfterValue() {
    need_comma_ = true;
    done_ = open_.empty();
  }
  void Open(char kind);
  void Close(char kind);
  void Fail(errors::Error err);

  std::string out_;
  errors::Error err_;
  // One byte per open container: '{' or '['.
  std::string open_;
  // Whether the value just before at this level needs a comma before the next one.
  bool need_comma_ = false;
  // Inside an object: whether a key was written and waits for its value.
  bool after_key_ = false;
  // Whether a complete top-level value was written.
  bool done_ = false;
};

// Streaming form: the value that `fill(Writer&)` writes, followed by exactly one "\n".
// On failure the error and no bytes.
template <typename Fill>
[[nodiscard]] std::expected<std::string, errors::Error> EncodeLine(Fill&& fill) {
  Writer w;
  std::forward<Fill>(fill)(w);
  return std::move(w).Finish(true);
}

// One-shot form: the same without the newline.
template <typename Fill>
[[nodiscard]] std::expected<std::string, errors::Error> Encode(Fill&& fill) {
  Writer w;
  std::forward<Fill>(fill)(w);
  return std::move(w).Finish(false);
}

// Appends a finite double as above; false (and nothing appended) for a NaN or an infinity.
bool AppendDouble(std::string& out, double v);
// Appends the RFC 3339 text of `t` without quotes; false (and nothing appended) for a year
// outside 0000-9999. The text equals timeutil::FormatRFC3339Nano(t) for every such time.
bool AppendTime(std::string& out, const timeutil::Instant& t);

}  // namespace json
