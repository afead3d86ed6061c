// Prints the settings table in the README's Markdown form; scripts/settings-table puts it
// into the README between its markers.
#include <cstdio>

#include "services/cost/config/config.h"

int main() {
  std::fputs(config::MarkdownTable().c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
