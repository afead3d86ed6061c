// The ways of spreading connections over threads that the HTTP benchmark compares. The
// server library keeps the one the service uses (kHandOff, httpserver::Server); the other
// two live here, serving each connection with the library's own connection loop.
//
//   kHandOff:      one acceptor on the first I/O thread hands each connection to the next
//                  I/O thread in turn.
//   kReusePort:    one acceptor per I/O thread, all bound to the port with SO_REUSEPORT;
//                  the kernel spreads connections by address hash, and each stays on the
//                  thread that accepted it.
//   kSharedContext: one io_context run by as many threads as there are I/O threads; each
//                  connection runs on a strand of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"

namespace httpbench {

enum class Mode { kHandOff, kReusePort, kSharedContext };

// "handoff", "reuseport" or "shared"; absent for any other name.
std::optional<Mode> ParseMode(std::string_view name);

// Listens on 0.0.0.0:`port` (0: a free port) in `mode` and serves `router` from then on,
// for the rest of the process; the port it listens on, or why it cannot listen.
[[nodiscard]] std::expected<uint16_t, errors::Error> StartServer(Mode mode, uint16_t port,
                                                                 httpserver::Router& router);

}  // namespace httpbench
