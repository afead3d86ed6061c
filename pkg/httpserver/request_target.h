// The forms a request-target takes (RFC 9112, 3.2): origin, absolute, authority and
// asterisk.
#pragma once

#include <optional>
#include <string_view>

namespace httpserver {

// The path and query of a request-target.
struct Target {
  std::string_view path;
  std::string_view query;
};

// The path and query of `target`; absent when the target is none of the forms a request may
// use. The authority form is taken for CONNECT only (`connect`), with an empty path, as is an
// absolute form without a path; "*" gives the path "*".
std::optional<Target> SplitTarget(std::string_view target, bool connect);

}  // namespace httpserver
