// The server's side of a Response: the Beast message the handler's answer is kept in.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pkg/httpserver/httpserver.h"

namespace httpserver {

struct Response::Impl {
  boost::beast::http::response<boost::beast::http::string_body> msg;
  int status = 0;  // 0 until WriteHeader or Write fixed it
};

}  // namespace httpserver
