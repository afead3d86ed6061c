/*
 * Receives the pieces of a request header from Beast's parser: first the request line, then one
 * call per field. Method, target and credentials go into the Request, while facts about framing
 * stay in the parser for its caller. Both callbacks add to one byte count, and a field that takes
 * it past the limit stops the parse.
 */
#include "pkg/httpserver/request_parser.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <boost/beast/http/error.hpp>

namespace httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

void RequestParser::on_request_impl(http::verb, beast::string_view method,
                                    beast::string_view target, int v, error_code&) {
  r_.method.assign(method.data(), method.size());
  r_.target.assign(target.data(), target.size());
  version = v;
  // "GET / HTTP/1.1" with its CRLF is 3 + 1 + 12 = 16 bytes.
  header_bytes_ = method.size() + target.size() + 12;  // two spaces, "HTTP/1.1", CRLF
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, error_code& ec) {
  // "Name: value\r\n", and the blank line that ends the section.
  header_bytes_ += name_string.size() + value.size() + 4;
  if (header_bytes_ + 2 > kMaxHeaderBytes) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host) {
    ++hosts;
  } else if (name == http::field::transfer_encoding) {
    std::string_view codings(value.data(), value.size());
    // Only the last coding decides: "gzip, chunked" is framed, "chunked, gzip" is not. With
    // several such fields the last one seen overwrites the flag, as it ends the combined list.
    const std::size_t comma = codings.rfind(',');
    if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
    unframed_body = !absl::EqualsIgnoreCase(
        absl::StripAsciiWhitespace(absl::string_view(codings.data(), codings.size())), "chunked");
  } else if (name == http::field::authorization) {
    // A second Authorization field discards the first too, so no choice is made between them. The
    // count keeps a third from being taken as the first.
    if (++authorizations_ == 1) {
      r_.authorization.emplace(value.data(), value.size());
    } else {
      r_.authorization.reset();
    }
  } else if (name == http::field::expect) {
    expect_continue =
        absl::EqualsIgnoreCase(absl::string_view(value.data(), value.size()), "100-continue");
  }
}

bool NamesOtherVersion(std::string_view data) {
  data = data.substr(0, data.find("\r\n"));
  const std::size_t first = data.find(' ');
  const std::size_t last = data.rfind(' ');
  // Exactly two spaces are required. With one, first equals last and the search after it finds
  // nothing, so the line is refused.
  if (first == std::string_view::npos || data.find(' ', first + 1) != last) return false;
  const std::string_view v = data.substr(last + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && absl::ascii_isdigit(v[5]) && v[6] == '.' &&
         absl::ascii_isdigit(v[7]);
}

}  // namespace httpserver
