#include "pkg/buildinfo/buildinfo.h"

// Written by revision.cmake on every build, rewritten only when the revision changed.
#include "pkg/buildinfo/revision.inc"

namespace buildinfo {

std::string_view Version() { return COST_BUILD_VERSION; }
std::string_view Revision() { return kRevision; }

}  // namespace buildinfo
