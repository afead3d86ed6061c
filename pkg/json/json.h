// The JSON writer of the HTTP answers: compact output, the service's text escaping (HTML
// characters, U+2028/U+2029, invalid UTF-8 as \ufffd), shortest round-trip floats, RFC 3339
// times in their own zone. A NaN or an infinity fails the whole encoding.
//
// CONTRACT NOTE (to be replaced by the module's own header comment): the public shape that
// the handlers and the health report code against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/utils/timeutil/instant.h"

namespace json {

// Builds one JSON value into a buffer. Callers write object members in the order they
// want them (records in declared order; documents built from text keys in sorted order).
// After a failure (NaN/Inf) every further call is ignored and Error() holds the failure.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Double(double v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Time(const timeutil::Instant& t);

  // The failure that stopped the encoding; absent while it is good.
  const errors::Error& Error() const;
  // The encoded bytes so far (meaningless after a failure).
  const std::string& Bytes() const;
  std::string Take();
  void Reserve(std::size_t n);

 private:
  void Separator();
  std::string out_;
  errors::Error err_;
  // Nesting state: whether the next value at each level needs a comma.
  std::string stack_;
  bool after_key_ = false;
};

// Streaming form: `value` written by `fill`, followed by one newline; on failure the error
// and no bytes. One-shot form: the same without the newline.
template <typename Fill>
std::expected<std::string, errors::Error> EncodeLine(Fill&& fill);
template <typename Fill>
std::expected<std::string, errors::Error> Encode(Fill&& fill);

// Appends `text` as a JSON string (with quotes) to `out`, escaped by the HTTP rules.
void AppendQuoted(std::string& out, std::string_view text);
// Appends the shortest round-trip form of a finite double; false for NaN/Inf.
bool AppendDouble(std::string& out, double v);

}  // namespace json
