/*
 * Turns the command line into a decision, to serve or to print and exit, without doing either: the
 * texts and the exit status go back in an Outcome for the caller to act on. The list of variables
 * in the help comes from the config package, so it is not repeated here.
 */
#include "services/cost/main/cli.h"

#include "services/cost/config/config.h"

namespace cli {

namespace {

constexpr std::string_view kUsage = "Usage: cost [-h | --help | --version]\n";

// -h is the short form every command-line user tries first.
bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::string HelpText() {
  std::string s(kUsage);
  s += "\n"
       "The cost service: every collection interval it prices each active vehicle's notional\n"
       "footprint at cloud and on-premises rates into its local ClickHouse, and reports the\n"
       "comparison as JSON over HTTP. It takes no arguments. It reads these environment\n"
       "variables once at start-up; one that is unset or empty takes its default:\n"
       "\n";
  s += config::HelpTable();
  s += "\n"
       "  -h, --help  print this and exit\n"
       "  --version   print the version and the source revision and exit\n";
  return s;
}

std::string VersionText(std::string_view version, std::string_view revision) {
  return "cost " + std::string(version) + " (revision " + std::string(revision) + ")\n";
}

Outcome Parse(std::span<const std::string_view> args, std::string_view version,
              std::string_view revision) {
  // A default Outcome means serve; each return below sets serve to false.
  if (args.empty()) return Outcome{};
  if (args.size() == 1 && IsHelp(args[0])) return {false, 0, HelpText(), ""};
  if (args.size() == 1 && args[0] == "--version") {
    return {false, 0, VersionText(version, revision), ""};
  }
  // Names the first argument that does not fit. A lone argument, or a first one that is no known
  // flag, is itself at fault; otherwise the flag was fine and what follows it is not. So "serve
  // --help" names "serve", and "--help --version" names "--version". args[1] is read only when
  // there are at least two.
  const std::string_view bad =
      args.size() == 1 || (!IsHelp(args[0]) && args[0] != "--version") ? args[0] : args[1];
  return {false, 2, "",
          "cost: unexpected argument \"" + std::string(bad) +
              "\": the service is configured by environment variables only\n" +
              std::string(kUsage) + "Run cost --help for the list of variables.\n"};
}

}  // namespace cli
