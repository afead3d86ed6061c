/*
 * Implements query lookup on a Request and the answer a handler builds in a Response. The answer
 * is collected in a Beast message held in memory. The first WriteHeader or Write fixes the status,
 * and from then on the headers are frozen while the body can still grow. Reset returns to the open
 * state.
 */
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <utility>

#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/response_impl.h"

namespace httpserver {

namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace {

// Beast keeps a field's name and value in 16-bit lengths.
constexpr std::size_t kMaxFieldBytes = 60000;

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

boost::beast::string_view ToBeast(std::string_view s) { return {s.data(), s.size()}; }

// Percent-decodes `s` with "+" as a space; absent when an escape is invalid.
std::optional<std::string> QueryUnescape(std::string_view s) {
  // Only checks the escapes, so "%zz" is refused here. The decoding happens below.
  auto pct = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  if (!pct) return std::nullopt;
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

}  // namespace

// ---- Request

std::optional<std::string> Request::Query(std::string_view name) const {
  // The first pair whose name and value both decode wins: for "a=%zz&a=1" the name "a" gives "1".
  // A name without "=" gives an empty string, not an absent value.
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair holding a raw ";" is skipped, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

// ---- Response

Response::Response() : impl_(std::make_unique<Impl>()) {}
Response::~Response() = default;

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (impl_->status != 0 || !IsToken(name)) return;
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return;
  // The length 3 is spelled out because a plain literal would end at its NUL, and NUL would go
  // unnoticed.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    impl_->msg.set(ToBeast(name), ToBeast(value));
    return;
  }
  // Line breaks become spaces, so a value cannot begin another header line or end the header
  // section.
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  impl_->msg.set(ToBeast(name), clean);
}

void Response::DelHeader(std::string_view name) {
  if (impl_->status != 0) return;
  impl_->msg.erase(ToBeast(name));
}

std::optional<std::string> Response::Header(std::string_view name) const {
  auto it = impl_->msg.find(ToBeast(name));
  if (it == impl_->msg.end()) return std::nullopt;
  return std::string(it->value());
}

void Response::WriteHeader(int status) {
  if (impl_->status != 0) return;
  // A status outside three digits, such as 1000, becomes 500.
  impl_->status = status >= 100 && status <= 999 ? status : 500;
}

void Response::Write(std::string_view bytes) {
  // Body bytes imply a 200, so a WriteHeader after this has no effect.
  if (impl_->status == 0) impl_->status = 200;
  impl_->msg.body().append(bytes);
}

int Response::Status() const { return impl_->status == 0 ? 200 : impl_->status; }

const std::string& Response::Body() const { return impl_->msg.body(); }

void Response::Reset() {
  // Clearing the message removes its fields but not its body, which needs a call of its own.
  impl_->msg.clear();
  impl_->msg.body().clear();
  impl_->status = 0;
}

void Error(Response& res, std::string_view message, int status) {
  // A length set for another body would not fit this one. Call Error before anything is written:
  // once the status is fixed, only the text is added.
  res.DelHeader("Content-Length");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.Write(message);
  res.Write("\n");
}

}  // namespace httpserver
