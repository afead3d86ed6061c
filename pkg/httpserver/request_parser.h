// One request's header section read with Beast's parser: the fields the server acts on, and
// a limit on the section as a whole.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/httpserver/httpserver.h"

namespace httpserver {

// The most a request's header section may hold, request line and blank line included.
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// Parses one request's header into a Request, keeping of the other fields only what the
// server needs, and drops the body. It limits the header section as a whole: Beast's own
// limit applies to what is still unparsed, which a header arriving in pieces can outgrow.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : r_(req) { header_limit(kMaxHeaderBytes); }

  int version = 11;
  int hosts = 0;
  bool expect_continue = false;
  std::uint64_t body_bytes = 0;
  // A Transfer-Encoding whose last coding is not "chunked" leaves the body's end unknown;
  // read as no body, the body would be served as the next request (RFC 9112, 6.3).
  bool unframed_body = false;
  // A header line continued on the next (obsolete line folding), which RFC 9112 (5.2) lets
  // a server refuse; proxies disagree on how to join it.
  bool folded = false;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& r_;
  std::size_t header_bytes_ = 0;
  int authorizations_ = 0;
};

// Whether a request line is well formed but for its version: "METHOD TARGET HTTP/d.d" with a
// version other than 1.0 and 1.1.
bool NamesOtherVersion(std::string_view data);

}  // namespace httpserver
