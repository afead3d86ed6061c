// Serves the cost API's router shape (every path answers the router's own 404 or redirect)
// in one threading mode (bench/http/modes.h), so the modes can be compared under the same
// load.
//   http_mode_server handoff|reuseport|shared PORT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/http/modes.h"
#include "pkg/coro/task.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/app/runtime.h"

namespace {

coro::Task<void> NotFound(httpserver::Response& res, httpserver::Request&) {
  httpserver::Error(res, "404 page not found", 404);
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  const auto mode = argc == 3 ? httpbench::ParseMode(argv[1]) : std::nullopt;
  if (!mode) {
    std::fprintf(stderr, "usage: %s handoff|reuseport|shared PORT\n", argv[0]);
    return 2;
  }
  static httpserver::Router router;
  for (const char* p : {"/cost/vin/", "/cost/fleet", "/cost/summary", "/cost/comparison"}) {
    if (errors::Error err = router.Handle(p, NotFound)) {
      std::fprintf(stderr, "%s: %s\n", p, err.Text().c_str());
      return 1;
    }
  }
  auto port = httpbench::StartServer(*mode, static_cast<uint16_t>(std::atoi(argv[2])), router);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %d with %zu threads\n", *port, app::IoThreads::Get().Size());
  std::fflush(stdout);
  // Serving goes on on the server's threads until bench/http/run stops the process.
  for (;;) pause();
}
