// libFuzzer target for the JSON writer: arbitrary bytes written as a string, as a key and
// (their first eight bytes) as a double must come back from a strict JSON parser as what
// the writer promises.
//
// A string comes back as the same text with every byte that is not part of well-formed
// UTF-8 replaced by U+FFFD; the output never holds a raw control character, "<", ">", "&",
// U+2028 or U+2029. A finite double reads back as the same number, in plain notation
// exactly when 1e-6 <= |v| < 1e21; a NaN or an infinity fails the encoding.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "pkg/json/json.h"

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0. Written from the table of the RFC
// rather than with the writer's own decoder, so that the two can disagree.
std::size_t SequenceLength(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned b = at(0);
  if (b <= 0x7F) return 1;
  if (b >= 0xC2 && b <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (b == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (b == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// The text a reader gets back for `s`.
std::string Expected(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

[[noreturn]] void Fail(const char* what, std::string_view out) {
  std::fprintf(stderr, "%s; output: %.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

boost::json::value ParseBack(const std::string& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec) Fail("the output is not JSON", out);
  return v;
}

void CheckEscaped(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') Fail("a byte left unescaped", out);
    if (out.substr(i, 3) == "\xE2\x80\xA8" || out.substr(i, 3) == "\xE2\x80\xA9") {
      Fail("a line separator left unescaped", out);
    }
  }
}

void CheckString(std::string_view text) {
  const std::string want = Expected(text);

  auto alone = json::Encode([&](json::Writer& w) { w.String(text); });
  if (!alone) Fail("a string failed to encode", "");
  CheckEscaped(*alone);
  const boost::json::value v = ParseBack(*alone);
  if (!v.is_string() || std::string_view(v.as_string()) != want) {
    Fail("the string read back differs", *alone);
  }

  // The same text as a key and as its value, next to another member: the key's escaping
  // and the separators around it.
  auto object = json::EncodeLine([&](json::Writer& w) {
    w.BeginObject();
    w.Key(text).String(text);
    w.Key("n").Uint(text.size());
    w.EndObject();
  });
  if (!object || object->empty() || object->back() != '\n') Fail("no object line", "");
  CheckEscaped(std::string_view(*object).substr(0, object->size() - 1));
  const boost::json::value o = ParseBack(*object);
  if (!o.is_object() || o.as_object().size() != (want == "n" ? 1u : 2u)) {
    Fail("the object read back has other members", *object);
  }
  const boost::json::value* member = o.as_object().if_contains(want);
  if (want != "n" && (member == nullptr || !member->is_string() ||
                      std::string_view(member->as_string()) != want)) {
    Fail("the member read back differs", *object);
  }
}

void CheckDouble(double d) {
  auto out = json::Encode([&](json::Writer& w) { w.Double(d); });
  if (!std::isfinite(d)) {
    if (out) Fail("a NaN or an infinity was written", *out);
    return;
  }
  if (!out) Fail("a finite double failed to encode", "");
  double back = 0;
  const auto [end, ec] = std::from_chars(out->data(), out->data() + out->size(), back);
  if (ec != std::errc() || end != out->data() + out->size() || back != d) {
    Fail("the double does not read back as itself", *out);
  }
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  if (plain != (out->find_first_of("eE") == std::string::npos)) {
    Fail("the double's notation is not the one for its size", *out);
  }
  const boost::json::value v = ParseBack(*out);
  if (!v.is_number()) Fail("the double read back is not a number", *out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckString(text);
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    CheckDouble(d);
  }
  return 0;
}
