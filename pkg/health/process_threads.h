// The number of live threads of this process, read from the kernel.
#pragma once

#include <cstdint>

namespace health {

// Live threads now: from the link count of /proc/self/task (two plus one subdirectory per
// thread, a single fstat of a descriptor kept open), or from field 20 of /proc/self/stat
// where the link count does not say. 0 when neither can be read.
int64_t LiveThreads();

// The two sources on their own.
int64_t ThreadsFromTaskLinks();
int64_t ThreadsFromStat();

}  // namespace health
