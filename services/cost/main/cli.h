// The cost binary's command line, and the one table of the service's settings.
//
// The service takes no arguments: it is configured by its environment alone. `--help`
// prints the settings table and `--version` the build; both exit 0 before anything starts,
// so neither touches a store or a port. Any other argument is an error (exit 2). The
// README's configuration table is checked against what --help prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// One environment variable the service reads.
struct Setting {
  std::string_view name;
  std::string_view default_value;  // empty: the empty text
  std::string_view effect;
};

// Every environment variable the service reads, in the README's order.
std::span<const Setting> Settings();

// What --help prints: usage, what the service is, and the settings table.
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
