/*
 * Tests the CSV writer at three levels: AppendField on single texts, whole tables compared byte
 * for byte, and a round trip through Python's csv module. Doubles are compared with the text the
 * JSON writer gives, to hold the two formats together. The round trip writes the table to a
 * temporary file, has a child process print each field as hex, and decodes that back into strings.
 */
#include "pkg/csv/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/testutil/process.h"

namespace {

using timeutil::Instant;

std::string Field(std::string_view text) {
  std::string out;
  csv::AppendField(out, text);
  return out;
}

struct FieldCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(CsvField, QuotesExactlyTheFieldsThatNeedIt) {
  // The bytes C0 AF ED A0 80 give five U+FFFD, as none of them starts a valid sequence. A leading
  // tab marks a formula but needs no quotation marks, while a carriage return does both, so its
  // apostrophe stands after the opening mark. The literal for the lone 0xff is split so that the b
  // is not read as another hex digit.
  const std::vector<FieldCase> cases = {
      {"empty", "", ""},
      {"plain", "5YJTLMTM1NX000151", "5YJTLMTM1NX000151"},
      {"blanks are part of the field", " a b ", " a b "},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "a\"b", "\"a\"\"b\""},
      {"only a quote", "\"", "\"\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"everything at once", "\"x,\r\ny\"", "\"\"\"x,\r\ny\"\"\""},
      {"other controls as they are", "a\tb\x01", "a\tb\x01"},
      {"semicolon and apostrophe as they are", "a;b'c", "a;b'c"},
      {"valid multi-byte kept", "\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
      {"lone 0xff replaced",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"overlong and surrogate replaced per byte", "\xc0\xaf\xed\xa0\x80",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut-short sequence at the end", "ab\xe2\x82", "ab\uFFFD\uFFFD"},
      {"replacement inside a quoted field", "\xff,\"", "\"\uFFFD,\"\"\""},
      // What a spreadsheet would run: a leading apostrophe, inside the quotes when quoted.
      {"formula =", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"formula +", "+SUM(1+1)", "'+SUM(1+1)"},
      {"formula -", "-2+3", "'-2+3"},
      {"formula @", "@SUM(A1)", "'@SUM(A1)"},
      {"formula tab", "\t=1", "'\t=1"},
      {"formula carriage return, quoted", "\r=1", "\"'\r=1\""},
      {"quoted formula", "=HYPERLINK(\"http://x\",\"y\")",
       "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"formula characters past the start", "A=1+2-3@", "A=1+2-3@"},
      {"a leading blank", " =1", " =1"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(Field(c.in), c.want) << c.name;
  }
}

// The text the JSON writer gives a value; the CSV form must be the same.
std::string JsonText(double v) {
  std::string out;
  EXPECT_TRUE(json::AppendDouble(out, v));
  return out;
}

TEST(CsvWriter, WritesHeaderRowsAndValuesAsTheJsonWriterDoes) {
  // 1709287200.5 s is 2024-03-01T10:00:00.5Z; the offset of 5 * 3600 + 1800 = 19800 s shows it as
  // 15:30:00.5+05:30.
  const Instant t{absl::FromUnixNanos(1709287200'500000000), timeutil::FixedZone(5 * 3600 + 1800)};
  csv::Writer w({"vin", "cost", "count", "delta", "at", "note"});
  // The uint64 maximum and the int64 minimum are the longest integers, 20 characters each; the
  // comma in the first field forces quotation marks on that field alone.
  w.String("A,1")
      .Double(0.1 + 0.2)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(std::numeric_limits<int64_t>::min())
      .Time(t)
      .Empty()
      .EndRow();
  w.String("B").Double(1e-7).Uint(0).Int(-1).Time(Instant{absl::UnixEpoch()}).String("x").EndRow();
  // String("") must leave the same bytes as Empty(): this row too ends in a comma and CR LF.
  w.String("C").Double(1.5e21).Uint(7).Int(12).Time(t).String("").EndRow();
  // Negative numbers are numbers, never taken for a formula.
  w.String("D").Double(-12.0).Uint(1).Int(0).Time(t).Empty().EndRow();
  auto table = std::move(w).Finish();
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(*table,
            "vin,cost,count,delta,at,note\r\n"
            "\"A,1\"," +
                JsonText(0.1 + 0.2) +
                ",18446744073709551615,-9223372036854775808,"
                "2024-03-01T15:30:00.5+05:30,\r\n"
                "B," +
                JsonText(1e-7) +
                ",0,-1,1970-01-01T00:00:00Z,x\r\n"
                "C," +
                JsonText(1.5e21) +
                ",7,12,2024-03-01T15:30:00.5+05:30,\r\n"
                "D,-12,1,0,2024-03-01T15:30:00.5+05:30,\r\n");
  // The comparison above would hold for whatever format the JSON writer chose; this pins one value
  // to its literal text.
  EXPECT_EQ(JsonText(0.1 + 0.2), "0.30000000000000004");
}

TEST(CsvWriter, HeaderOnlyTableIsOneRow) {
  auto table = csv::Writer({"band", "vehicle_count"}).Finish();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, "band,vehicle_count\r\n");
}

TEST(CsvWriter, FailuresLeaveNoBytesAndStick) {
  struct Case {
    const char* name;
    void (*fill)(csv::Writer&);
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nan", [](csv::Writer& w) { w.String("a").Double(std::nan("")).EndRow(); }, "NaN"},
      {"infinity",
       [](csv::Writer& w) { w.String("a").Double(-std::numeric_limits<double>::infinity()); },
       "infinity"},
      {"time past 9999",
       [](csv::Writer& w) {
         // The first second of the year 10000, just past the last year that four digits can hold.
         w.String("a").Time(
             Instant{absl::FromCivil(absl::CivilSecond(10000, 1, 1), absl::UTCTimeZone())});
       },
       "0000-9999"},
      {"too many fields", [](csv::Writer& w) { w.String("a").Uint(1).String("x"); }, "more than 2"},
      {"too few fields", [](csv::Writer& w) { w.String("a").EndRow(); }, "a row of 1 fields"},
      {"row left open", [](csv::Writer& w) { w.String("a"); }, "not ended"},
      {"good row after a failure",
       [](csv::Writer& w) {
         // This row already fails, so the good row after it must neither revive the table nor
         // replace the NaN error.
         w.String("a").Double(std::nan("")).EndRow();
         w.String("b").Uint(2).EndRow();
       },
       "NaN"},
  };
  for (const Case& c : cases) {
    csv::Writer w({"vin", "n"});
    // A complete row comes first, so each failure happens with the header and a good row already
    // buffered.
    w.String("ok").Uint(1).EndRow();
    c.fill(w);
    auto table = std::move(w).Finish();
    ASSERT_FALSE(table.has_value()) << c.name << ": " << *table;
    EXPECT_THAT(table.error().Text(), testing::HasSubstr(c.error)) << c.name;
  }
}

// Reads a table back with Python's csv module, which prints each row as lines of the hex of
// its fields, so that the C++ side needs no parser of its own.
std::vector<std::vector<std::string>> ReadBackWithPython(const std::string& table) {
  // mkstemp overwrites the six X's in place with the name it made, so path must be a writable
  // array.
  char path[] = "/tmp/csv_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
  close(fd);
  static constexpr const char* kScript =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:\n"
      "    for row in csv.reader(f, strict=True):\n"
      "        print('row ' + ' '.join(field.encode('utf-8').hex() or '-' for field in row))\n"
      "print('end')\n";
  testutil::Process python("/usr/bin/python3", {}, {"-c", kScript, path});
  EXPECT_TRUE(python.started()) << python.error();
  // Waiting comes before unlink, as the child still has to open the file by its path. An exception
  // in the script, such as a strict-mode parse error, shows here as a non-zero exit code.
  EXPECT_EQ(python.Wait(), 0);
  unlink(path);
  std::vector<std::vector<std::string>> rows;
  bool ended = false;
  for (const std::string& line : python.Lines()) {
    if (line == "end") {
      ended = true;
      continue;
    }
    EXPECT_TRUE(line.starts_with("row ")) << line;
    std::vector<std::string> row;
    size_t at = 4;
    // Fields are separated by one blank, with "-" for an empty field. For "row 61 -", of size 8,
    // at goes 4, 7, 9: the fields are "a" and "", and the loop ends because 9 exceeds 8.
    while (at <= line.size()) {
      size_t next = line.find(' ', at);
      if (next == std::string::npos) next = line.size();
      const std::string hex = line.substr(at, next - at);
      std::string field;
      if (hex != "-") {
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
          field.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
      }
      row.push_back(field);
      at = next + 1;
    }
    rows.push_back(row);
  }
  EXPECT_TRUE(ended) << "the reader stopped early";
  return rows;
}

TEST(CsvWriter, PythonsCsvReaderGetsEveryFieldBack) {
  // The texts are valid UTF-8 and none begins with a formula character, so nothing is replaced or
  // given an apostrophe and each must come back equal. The explicit length of 10 keeps one text
  // from ending at its zero byte.
  const std::vector<std::string> texts = {"plain",
                                          "",
                                          "with,comma",
                                          "with\"quote",
                                          "line\nbreak",
                                          "cr\rlf\r\n",
                                          "\"\"",
                                          ",",
                                          "\n",
                                          " blank ",
                                          "tab\there",
                                          "caf\u00e9 \U0001F600",
                                          std::string("nul\0inside", 10),
                                          "VIN,\"quoted\"\nnext line"};
  csv::Writer w({"vin", "n"});
  for (size_t i = 0; i < texts.size(); ++i) w.String(texts[i]).Uint(i).EndRow();
  auto table = std::move(w).Finish();
  ASSERT_TRUE(table.has_value());

  const auto rows = ReadBackWithPython(*table);
  // Row 0 is the header, so text i is at rows[i + 1]. A line break that wrongly split its row
  // would show in this count.
  ASSERT_EQ(rows.size(), texts.size() + 1);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"vin", "n"}));
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows[i + 1], (std::vector<std::string>{texts[i], std::to_string(i)})) << i;
  }
}

}  // namespace
