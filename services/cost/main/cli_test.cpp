/*
 * Runs the parser on literal argument lists and checks the whole Outcome: whether to serve, the
 * exit status and the text for each stream. Nothing is printed and no process is started.
 */
#include "services/cost/main/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cli {
namespace {

using ::testing::HasSubstr;

// The fixed version and revision make the version text predictable. The vector lives until Parse
// returns, which is enough because an Outcome owns its strings.
Outcome ParseArgs(std::vector<std::string_view> args) {
  return cli::Parse(args, "1.2.3", "abc123");
}

TEST(ParseTest, NoArgumentsServes) {
  const Outcome o = ParseArgs({});
  EXPECT_TRUE(o.serve);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(ParseTest, HelpAndVersionPrintAndExitZero) {
  for (const std::string_view flag : {"--help", "-h"}) {
    const Outcome help = ParseArgs({flag});
    EXPECT_FALSE(help.serve) << flag;
    EXPECT_EQ(help.status, 0) << flag;
    // Both spellings must give exactly the full help text, not merely something like it.
    EXPECT_EQ(help.out, HelpText()) << flag;
    EXPECT_EQ(help.err, "") << flag;
  }

  const Outcome version = ParseArgs({"--version"});
  EXPECT_FALSE(version.serve);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "cost 1.2.3 (revision abc123)\n");
  EXPECT_EQ(version.err, "");
}

TEST(ParseTest, AnyOtherArgumentIsAnErrorNamingIt) {
  // `named` is the text the error must contain. For the empty argument it is a pair of quotes,
  // since an empty string would be found in any message.
  const struct {
    std::vector<std::string_view> args;
    std::string_view named;
  } cases[] = {
      {{"-H"}, "-H"},
      {{"help"}, "help"},
      {{"-h", "-h"}, "-h"},
      {{"-h", "--help"}, "--help"},
      {{"--version=1"}, "--version=1"},
      {{"-v"}, "-v"},
      {{""}, "\"\""},
      {{"--help", "--version"}, "--version"},
      {{"--version", "extra"}, "extra"},
      {{"serve", "--help"}, "serve"},
  };
  for (const auto& c : cases) {
    const Outcome o = ParseArgs(c.args);
    EXPECT_FALSE(o.serve) << c.named;
    EXPECT_EQ(o.status, 2) << c.named;
    // A refused command line leaves standard output empty, so the message goes to standard error
    // alone.
    EXPECT_EQ(o.out, "") << c.named;
    EXPECT_THAT(o.err, HasSubstr(std::string(c.named))) << c.named;
    EXPECT_THAT(o.err, HasSubstr("cost --help")) << c.named;
  }
}

}  // namespace
}  // namespace cli
