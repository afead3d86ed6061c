// The child process of the application helpers' tests: Setup with a cleanup that announces
// itself, then "ready" once the first log line is out, then waiting for a signal.
//
//   app_probe wait          wait for a signal from outside
//   app_probe self-signal   send itself SIGTERM at once after Setup (no "ready"), then wait
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"
#include "pkg/app/app.h"

namespace {

void RawLine(std::string_view text) {
  (void)!write(STDOUT_FILENO, text.data(), text.size());
  (void)!write(STDOUT_FILENO, "\n", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "wait";
  app::Setup("probe", [] { RawLine("cleanup ran"); });
  logger::internal::Flush();
  if (mode == "self-signal") {
    raise(SIGTERM);
  } else {
    RawLine("ready");
  }
  for (;;) pause();
}
