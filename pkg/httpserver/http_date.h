// The Date header's value.
#pragma once

#include <string_view>

namespace httpserver {

// Now as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread; the
// text stays valid on the calling thread until its next call.
std::string_view HttpDate();

}  // namespace httpserver
