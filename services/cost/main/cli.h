// The cost binary's command line.
//
// The service takes no arguments: it is configured by its environment alone. `--help` (or
// `-h`) prints the settings table (services/cost/config) and `--version` the build; both exit 0
// before anything starts, so neither touches a store or a port. Any other argument is an
// error (exit 2).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// What --help and -h print: usage, what the service is, and the settings table.
std::string HelpText();

// What --version prints: "cost <version> (revision <revision>)" and a newline.
std::string VersionText(std::string_view version, std::string_view revision);

// What the arguments (without the program name) ask for.
struct Outcome {
  bool serve = true;  // no arguments: start the service
  int status = 0;     // otherwise: exit with this status
  std::string out;    // after writing this to standard output
  std::string err;    // and this to standard error
};
Outcome Parse(std::span<const std::string_view> args, std::string_view version,
              std::string_view revision);

}  // namespace cli
