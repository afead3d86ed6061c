// Serves the cost API's router shape (every path answers the router's own 404 or redirect)
// with one threading mode, so the modes can be compared under the same load.
//   http_mode_server handoff|reuseport|shared PORT
#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "pkg/coro/task.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/utils/app/runtime.h"

namespace {

coro::Task<void> notFound(httpserver::Response& w, httpserver::Request&) {
  httpserver::Error(w, "404 page not found", 404);
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s handoff|reuseport|shared PORT\n", argv[0]);
    return 2;
  }
  httpserver::ServerOptions options;
  if (std::strcmp(argv[1], "handoff") == 0) {
    options.threading = httpserver::Threading::kAcceptorHandOff;
  } else if (std::strcmp(argv[1], "reuseport") == 0) {
    options.threading = httpserver::Threading::kReusePort;
  } else if (std::strcmp(argv[1], "shared") == 0) {
    options.threading = httpserver::Threading::kSharedContext;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  httpserver::Router router;
  for (const char* p : {"/cost/vin/", "/cost/fleet", "/cost/summary", "/cost/comparison"}) {
    if (errors::Error err = router.Handle(p, notFound)) {
      std::fprintf(stderr, "%s: %s\n", p, err.Text().c_str());
      return 1;
    }
  }
  httpserver::Server server(std::string(":") + argv[2], router, options);
  if (errors::Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on %d with %zu threads\n", server.Port(), app::IoThreads::Get().Size());
  std::fflush(stdout);
  std::promise<errors::Error> done;
  boost::asio::co_spawn(app::IoThreads::Get().At(0), server.Serve(),
                        [&done](std::exception_ptr, errors::Error err) { done.set_value(err); });
  const errors::Error err = done.get_future().get();
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
