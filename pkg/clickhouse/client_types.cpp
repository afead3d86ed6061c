// The client's own errors.
#include "pkg/clickhouse/client_types.h"

#include <absl/strings/match.h>
#include <absl/strings/numbers.h>

namespace clickhouse {

errors::Error ClientError(std::string text) { return errors::New("clickhouse: " + text); }

const errors::Error& ErrNoRows() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const errors::Error* err = new errors::Error(errors::New("sql: no rows in result set"));
  return *err;
}

std::optional<int> ServerErrorCode(const errors::Error& err) {
  for (errors::Error e = err; e; e = e.Unwrap()) {
    std::string_view t = e.Text();
    // A wrapper that puts words before the prefix is skipped; its cause may still match.
    if (!absl::StartsWith(absl::string_view(t.data(), t.size()), "code: ")) continue;
    t.remove_prefix(6);
    const std::size_t comma = t.find(',');
    int code = 0;
    // "code: 60, text" yields 60; without a comma, or with a non-number before it, the loop tries
    // the next cause.
    if (comma != std::string_view::npos &&
        absl::SimpleAtoi(absl::string_view(t.data(), comma), &code)) {
      return code;
    }
  }
  return std::nullopt;
}

}  // namespace clickhouse
