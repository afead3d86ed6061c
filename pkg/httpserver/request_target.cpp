/*
 * Sorts a request-target by its form, trying the leading "/" first, then "*", then a scheme, and
 * last the authority. The views in the result point into the caller's text and are valid only as
 * long as it is.
 */
#include "pkg/httpserver/request_target.h"

#include <absl/strings/ascii.h>

namespace httpserver {

std::optional<Target> SplitTarget(std::string_view target, bool connect) {
  auto with_query = [](std::string_view path_and_query) {
    const std::size_t q = path_and_query.find('?');
    // The first "?" splits, later ones belong to the query: "/a?b?c" gives "/a" and "b?c".
    if (q == std::string_view::npos) return Target{path_and_query, {}};
    return Target{path_and_query.substr(0, q), path_and_query.substr(q + 1)};
  };
  if (target.empty()) return std::nullopt;
  if (target[0] == '/') return with_query(target);
  if (target == "*") return Target{"*", {}};
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t sep = target.find("://");
  if (sep != std::string_view::npos && sep > 0 && absl::ascii_isalpha(target[0])) {
    for (char ch : target.substr(0, sep)) {
      if (!absl::ascii_isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    }
    std::string_view rest = target.substr(sep + 3);
    const std::size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return Target{};
    return with_query(rest.substr(start));
  }
  // authority-form, for CONNECT only
  if (connect) return Target{};
  return std::nullopt;
}

}  // namespace httpserver
