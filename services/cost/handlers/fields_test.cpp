// The two writers of a field table on small records of the test's own: what a table lists
// becomes a JSON object and its CSV projection alike, nested records and lists included.
#include "services/cost/handlers/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/testutil/instant.h"

namespace fieldstest {

struct Inner {
  double x = 0;
  uint64_t n = 0;
};

struct Row {
  std::string vin;
  timeutil::Instant at;
  std::optional<std::string> note;
  Inner inner;
};

// One row of its own fields; a report of rows; a report with two lists; a row holding a
// list.
struct Flat {
  Row row;
  std::string_view kind;
};
struct Listing {
  uint64_t count = 0;
  Flat head;
  std::optional<std::vector<Row>> rows;
};
struct TwoLists {
  std::vector<Row> a, b;
};
struct Nested {
  std::vector<TwoLists> lists;
};

template <typename F>
void VisitFields(const Inner& i, F&& field) {
  field("x", i.x);
  field("n", i.n);
}
template <typename F>
void VisitFields(const Row& r, F&& field) {
  field("vin", r.vin);
  field("at", r.at);
  field("note", r.note);
  field("inner", handlers::fields::Object(r.inner));
}
template <typename F>
void VisitFields(const Flat& f, F&& field) {
  field("row", handlers::fields::Object(f.row));
  field("kind", f.kind);
}
template <typename F>
void VisitFields(const Listing& l, F&& field) {
  field("count", l.count);
  field("head", handlers::fields::Object(l.head));
  field("rows", handlers::fields::ListOf(l.rows));
}
template <typename F>
void VisitFields(const TwoLists& t, F&& field) {
  field("a", handlers::fields::ListOf(t.a));
  field("b", handlers::fields::ListOf(t.b));
}
template <typename F>
void VisitFields(const Nested& n, F&& field) {
  field("lists", handlers::fields::ListOf(n.lists));
}

namespace {

using handlers::fields::EncodeTable;
using testutil::At;

template <typename T>
std::string Json(const T& value) {
  auto out = json::Encode([&](json::Writer& w) { handlers::fields::WriteObject(w, value); });
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("<failed>");
}

const Row kA{"A,1", At(1709251200), std::nullopt, {0.1 + 0.2, 7}};
const Row kB{"B\"2", At(1709251200, testutil::Zone("Asia/Tokyo"), 500'000'000), "n", {1.5, 0}};

TEST(FieldTableTest, ARecordWithoutAListIsOneRowOfDottedColumns) {
  const Flat flat{kA, "k"};
  EXPECT_EQ(Json(flat), R"({"row":{"vin":"A,1","at":"2024-03-01T00:00:00Z","note":null,)"
                        R"("inner":{"x":0.30000000000000004,"n":7}},"kind":"k"})");
  auto table = EncodeTable(flat);
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(*table,
            "row.vin,row.at,row.note,row.inner.x,row.inner.n,kind\r\n"
            "\"A,1\",2024-03-01T00:00:00Z,,0.30000000000000004,7,k\r\n");
}

TEST(FieldTableTest, AReportWithAListIsItsRowsWhereverTheListIs) {
  Listing listing{2, {kA, "head"}, std::vector<Row>{kA, kB}};
  EXPECT_EQ(Json(listing),
            R"({"count":2,"head":{"row":{"vin":"A,1","at":"2024-03-01T00:00:00Z","note":null,)"
            R"("inner":{"x":0.30000000000000004,"n":7}},"kind":"head"},"rows":[)"
            R"({"vin":"A,1","at":"2024-03-01T00:00:00Z","note":null,)"
            R"("inner":{"x":0.30000000000000004,"n":7}},)"
            R"({"vin":"B\"2","at":"2024-03-01T09:00:00.5+09:00","note":"n",)"
            R"("inner":{"x":1.5,"n":0}}]})");
  auto table = EncodeTable(listing);
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(*table,
            "vin,at,note,inner.x,inner.n\r\n"
            "\"A,1\",2024-03-01T00:00:00Z,,0.30000000000000004,7\r\n"
            "\"B\"\"2\",2024-03-01T09:00:00.5+09:00,n,1.5,0\r\n");

  // An absent list is null in JSON and no rows under the header in CSV; an empty one is [].
  listing.rows.reset();
  EXPECT_NE(Json(listing).find(R"("rows":null})"), std::string::npos);
  EXPECT_EQ(EncodeTable(listing).value_or("<failed>"), "vin,at,note,inner.x,inner.n\r\n");
  listing.rows.emplace();
  EXPECT_NE(Json(listing).find(R"("rows":[]})"), std::string::npos);
  EXPECT_EQ(EncodeTable(listing).value_or("<failed>"), "vin,at,note,inner.x,inner.n\r\n");
}

TEST(FieldTableTest, TablesWithoutOneProjectionFail) {
  // Two lists give no one table, nor do rows that hold a list; JSON takes both.
  EXPECT_EQ(Json(TwoLists{{kA}, {kB}}).substr(0, 13), R"({"a":[{"vin":)");
  auto two = EncodeTable(TwoLists{{kA}, {kB}});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text(), "csv: a report with two lists");
  auto nested = EncodeTable(Nested{{TwoLists{}}});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), "csv: a row holds a list");
}

TEST(FieldTableTest, AValueNeitherFormCanHoldFailsBoth) {
  Listing listing{1, {kA, "head"}, std::vector<Row>{kA, kB}};
  listing.rows->back().inner.x = std::nan("");
  EXPECT_FALSE(json::Encode([&](json::Writer& w) {
                 handlers::fields::WriteObject(w, listing);
               }).has_value());
  EXPECT_FALSE(EncodeTable(listing).has_value());
}

}  // namespace
}  // namespace fieldstest
