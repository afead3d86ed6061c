/*
 * Checks the price list reader from both sides: texts that must be accepted, with the values they
 * give, and texts or files that must be refused, with the fault their error must contain. The
 * parsing tests pass strings straight to ParsePriceList, and the bad ones come from the table in
 * BadCases. The last test goes through LoadPriceList with real files in a temporary directory,
 * since the path in the error and the refusal of special files exist only there.
 */
#include "services/cost/costmodel/pricelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

using costmodel::PriceList;
using testing::HasSubstr;

TEST(PriceList, ReadsRatesAndNamesAndKeepsDefaultNames) {
  // The on-premises rates stand in reverse order and sit on both ends of the allowed range, 0 and
  // 1000. The raw string leaves the backslashes in place, so the parser has to undo the escaped
  // quotes in the name.
  auto list = costmodel::ParsePriceList(R"({
    "cloud": {"name": "Cloud \"A\" VMs", "cpu_per_core_hour": 0.0425, "memory_per_gb_hour": 0.0057},
    "onprem": {"memory_per_gb_hour": 0, "cpu_per_core_hour": 1000}
  })");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->cloud.cpu_per_core_hour, 0.0425);
  EXPECT_EQ(list->cloud.memory_per_gb_hour, 0.0057);
  EXPECT_EQ(list->onprem.cpu_per_core_hour, 1000);  // integers are rates too
  EXPECT_EQ(list->onprem.memory_per_gb_hour, 0);
  EXPECT_EQ(list->cloud_name, "Cloud \"A\" VMs");
  // The text gives no name for this model, so the built-in one must survive the parse.
  EXPECT_EQ(list->onprem_name, costmodel::kOnpremName);
}

TEST(PriceList, MinusZeroIsZero) {
  // Three spellings of minus zero: with a fraction, as a whole number and with an exponent. The
  // parser may store them as different kinds of number, and each must come out as plain zero.
  auto list = costmodel::ParsePriceList(
      R"({"cloud":{"cpu_per_core_hour":-0.0,"memory_per_gb_hour":-0},)"
      R"("onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":-0e5}})");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  for (double rate : {list->cloud.cpu_per_core_hour, list->cloud.memory_per_gb_hour,
                      list->onprem.memory_per_gb_hour}) {
    EXPECT_EQ(rate, 0);
    // -0.0 compares equal to 0, so the check above would pass for it; only the sign bit tells them
    // apart.
    EXPECT_FALSE(std::signbit(rate)) << "published as -0";
  }
}

// `name` merely labels a failed check. `fault` needs to be just a part of the error's text, so a
// case can leave out details such as the column.
struct BadCase {
  const char* name;
  std::string contents;
  const char* fault;
};

// Every way a file can be wrong, and the fault its error must name.
const std::vector<BadCase>& BadCases() {
  static const std::vector<BadCase> kCases = {
      {"empty", "", "not JSON"},
      {"not JSON", "cloud = 0.08\n", "not JSON: syntax error at line 1, column 1"},
      {"cut short", "{\"cloud\": {\"cpu_per_core_hour\": 0.08,\n  ",
       "not JSON: incomplete JSON at line 2"},
      {"trailing text", R"({"cloud":{},"onprem":{}} x)", "not JSON"},
      {"not an object", "[0.08, 0.015, 0.02, 0.004]", "must be a JSON object"},
      {"model missing", R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1}})",
       "onprem is missing"},
      {"model not an object", R"({"cloud":0.08,"onprem":{}})", "cloud must be a JSON object"},
      {"rate missing",
       R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1},"onprem":{"cpu_per_core_hour":1}})",
       "onprem.memory_per_gb_hour is missing"},
      {"rate as text",
       R"({"cloud":{"cpu_per_core_hour":"0.08","memory_per_gb_hour":1},"onprem":{}})",
       "cloud.cpu_per_core_hour must be a number"},
      {"rate null", R"({"cloud":{"cpu_per_core_hour":null,"memory_per_gb_hour":1},"onprem":{}})",
       "cloud.cpu_per_core_hour must be a number"},
      {"negative rate",
       R"({"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":-0.5},"onprem":{}})",
       "cloud.memory_per_gb_hour is negative (-0.5)"},
      {"non-finite rate",
       R"({"cloud":{"cpu_per_core_hour":1e999,"memory_per_gb_hour":1},"onprem":{}})",
       "cloud.cpu_per_core_hour is not finite"},
      {"absurd rate",
       R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1},"onprem":{"cpu_per_core_hour":1000.5,"memory_per_gb_hour":1}})",
       "onprem.cpu_per_core_hour is above 1000 per hour (1000.5)"},
      {"unknown top key", R"({"cloud":{},"onprem":{},"currency":"EUR"})", "unknown key currency"},
      {"unknown rate key",
       R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1,"disk_per_gb_hour":1},"onprem":{}})",
       "unknown key cloud.disk_per_gb_hour"},
      {"key given twice",
       R"({"cloud":{"cpu_per_core_hour":1,"cpu_per_core_hour":2,"memory_per_gb_hour":1},"onprem":{}})",
       "cloud.cpu_per_core_hour is given twice"},
      {"name not text",
       R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1,"name":7},"onprem":{}})",
       "cloud.name must be a text"},
      {"name empty",
       R"({"cloud":{"cpu_per_core_hour":1,"memory_per_gb_hour":1,"name":""},"onprem":{}})",
       "cloud.name is empty"},
  };
  return kCases;
}

TEST(PriceList, RefusesEveryBadFileNamingTheFault) {
  for (const BadCase& c : BadCases()) {
    auto list = costmodel::ParsePriceList(c.contents);
    // Ends the test if a bad text is accepted, because the next line may ask for error() only when
    // there is no value.
    ASSERT_FALSE(list.has_value()) << c.name;
    EXPECT_THAT(list.error().Text(), HasSubstr(c.fault)) << c.name;
  }
}

TEST(PriceList, LoadNamesTheFileInEveryError) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/pricelist_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/good.json";
  const std::string bad = std::string(dir) + "/bad.json";
  const std::string big = std::string(dir) + "/big.json";
  // The stream is a temporary, destroyed at the end of the statement; that flushes and closes the
  // file before it is loaded.
  std::ofstream(good) << R"({"cloud":{"cpu_per_core_hour":0.1,"memory_per_gb_hour":0.2},)"
                      << R"("onprem":{"cpu_per_core_hour":0.3,"memory_per_gb_hour":0.4}})";
  // The on-premises model is missing too, but the negative cloud rate is met first.
  std::ofstream(bad) << R"({"cloud":{"cpu_per_core_hour":-1,"memory_per_gb_hour":0.2}})";
  // One byte over the limit. Spaces alone are not JSON either, so the error expected below also
  // shows that the size is checked before the parser sees the text.
  std::ofstream(big) << std::string(costmodel::kMaxPriceListBytes + 1, ' ');
  // A FIFO nobody writes to: opening it for reading would wait for a writer.
  const std::string fifo = std::string(dir) + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto list = costmodel::LoadPriceList(good);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->onprem.memory_per_gb_hour, 0.4);

  // Each expected text starts with the full path, whether the fault lies in opening, reading or
  // parsing. /dev/zero never ends, so it would run into the size limit if its type were not
  // checked before the first read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bad, "price list " + bad + ": cloud.cpu_per_core_hour is negative (-1)"},
      {std::string(dir) + "/missing.json",
       "price list " + std::string(dir) + "/missing.json: cannot be opened: No such file"},
      {dir, std::string("price list ") + dir + ": cannot be opened: not a regular file"},
      {big, "price list " + big + ": is larger than 1048576 bytes"},
      {fifo, "price list " + fifo + ": cannot be opened: not a regular file"},
      {"/dev/zero", "price list /dev/zero: cannot be opened: not a regular file"},
  };
  for (const auto& [path, want] : cases) {
    auto failed = costmodel::LoadPriceList(path);
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_THAT(failed.error().Text(), HasSubstr(want));
  }
  // rmdir removes only an empty directory, so the files and the FIFO have to go first.
  unlink(good.c_str());
  unlink(bad.c_str());
  unlink(big.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

}  // namespace
