// A small program that the logger's tests run as a child process, so that every case gets
// a process of its own (a fatal event ends the process).
//
//   logger_probe levels [LEVEL] with the global level LEVEL (SetGlobalLevel's text) when
//                               given: debug, info and error lines, then a fatal event whose
//                               field argument announces itself with the raw line
//                               "fields evaluated"
//   logger_probe drop           writer held, 1500 lines queued, writer released, flushed
//   logger_probe fatal-held     writer held, one info line, then a fatal event
//   logger_probe lines N        N info lines, flushed, exit 0 (with standard output closed)
//   logger_probe one            one info line, flushed
//   logger_probe fatal-flushed KIND   a fatal event with an error (KIND: stack, wrapped,
//                               plain) that flushes before its exit, so its line is seen
//   logger_probe fatal-status N a fatal event with exit status N, flushed before its exit
//   logger_probe repeats        repeat limit 2, five identical error lines, then a fatal event
//                               with the same message
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"

namespace {

void RawLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

std::string Announce() {
  RawLine("fields evaluated");
  return "v";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "levels") {
    if (argc > 2 && logger::SetGlobalLevel(argv[2])) return 3;
    logger::Debug().Msg("debug line");
    logger::Info().Msg("info line");
    logger::Error().Msg("error line");
    logger::internal::Flush();
    logger::Fatal().Str("k", Announce()).Msg("fatal line");
    RawLine("fatal returned");
    return 0;
  }
  if (mode == "drop") {
    logger::internal::HoldWriter();
    for (int i = 0; i < 1500; ++i) logger::Info().Msgf("line %d", i);
    logger::internal::ReleaseWriter();
    logger::internal::Flush();
    return 0;
  }
  if (mode == "fatal-held") {
    logger::internal::HoldWriter();
    logger::Info().Msg("queued before the fatal line");
    logger::Fatal().Msg("fatal line");
    return 0;
  }
  if (mode == "lines" && argc > 2) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) logger::Info().Msgf("line %d", i);
    logger::internal::Flush();
    return 0;
  }
  if (mode == "fatal-flushed" && argc > 2) {
    logger::internal::SetBeforeFatalExit([] { logger::internal::Flush(); });
    const std::string_view kind = argv[2];
    const errors::Error err =
        kind == "stack"     ? errors::WithStack("listen tcp :8077: address in use")
        : kind == "wrapped" ? errors::Wrap(errors::WithStack("address in use"), "listen tcp :8077")
                            : errors::New("listen tcp :8077: address in use");
    logger::Fatal().Err(err).Msg("Failed to start server");
    return 0;
  }
  if (mode == "fatal-status" && argc > 2) {
    logger::internal::SetBeforeFatalExit([] { logger::internal::Flush(); });
    logger::Fatal(std::atoi(argv[2])).Msg("fatal line");
    return 0;
  }
  if (mode == "repeats") {
    logger::SetRepeatLimit(2);
    for (int i = 0; i < 5; ++i) logger::Error().Msg("same line");
    logger::Fatal().Msg("same line");
    return 0;
  }
  if (mode == "one") {
    logger::Info().Msg("one");
    logger::internal::Flush();
    return 0;
  }
  return 2;
}
