// What the binary was built from: the service's version and the source revision.
#pragma once

#include <string_view>

namespace buildinfo {

// The release version, such as "0.1.0": the project's version in the top CMakeLists.txt.
std::string_view Version();
// The source revision: the commit's abbreviated hash, with "-dirty" when the tree had
// uncommitted changes; the build's COST_REVISION setting when given; "unknown" when the
// source was not a git checkout.
std::string_view Revision();

}  // namespace buildinfo
