// Seams of the logger for its tests and for benchmarks: where the lines go, and waiting for
// the writer. The service never includes this header; it logs to standard output and never
// waits for its log.
#pragma once

namespace logger::internal {

// Before the first level call: the writer writes to `fd` instead of standard output.
void SetOutput(int fd);
// Before the first level call: the writer takes no line until ReleaseWriter().
void HoldWriter();
void ReleaseWriter();
// Waits until the writer has written (or counted as lost) every line queued so far.
void Flush();
// Runs `hook` right before a fatal event ends the process (a test can Flush there to see
// the fatal line itself). None by default.
void SetBeforeFatalExit(void (*hook)());

}  // namespace logger::internal
