/*
 * Builds CSV text in one string that grows field by field. Each value method first passes
 * BeforeField, which writes the comma and counts the field, then appends its text; EndRow compares
 * the count with the header's and resets it. Errors go to Fail, after which BeforeField and EndRow
 * turn calls away and Finish returns the kept error.
 */
#include "pkg/csv/csv.h"

#include <absl/strings/str_cat.h>

#include <charconv>
#include <utility>

#include "pkg/json/json.h"
#include "pkg/text/utf8.h"

namespace csv {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool NeedsQuotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Whether a spreadsheet would take `text` for a formula (or, for a tab or a carriage return,
// strip what hides one): it begins with "=", "+", "-", "@", a tab or a carriage return.
bool LooksLikeFormula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

// Appends `text` with every byte that starts no valid UTF-8 sequence replaced, and, when
// `quoted`, every quotation mark doubled.
void AppendText(std::string& out, std::string_view text, bool quoted) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p < 0x80 && !(quoted && *p == '"')) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    // The run above stops at a quotation mark only when quoted is true, so that flag needs no
    // second test here.
    if (*p == '"') {
      out.append("\"\"");
      ++p;
      continue;
    }
    const size_t n = ::text::UTF8SequenceLength(p, end);
    // No valid sequence starts here, so one byte is replaced and the scan resumes at the next: a
    // text ending in E2 82 gives two U+FFFD.
    if (n == 0) {
      out.append(kReplacement);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so the
  // conversion fits and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void AppendField(std::string& out, std::string_view text) {
  const bool quoted = NeedsQuotes(text);
  if (quoted) out.push_back('"');
  // The usual defence: a leading apostrophe makes a spreadsheet show the cell as text.
  if (LooksLikeFormula(text)) out.push_back('\'');
  AppendText(out, text, quoted);
  if (quoted) out.push_back('"');
}

// columns_ is set before the names go through String, so the header row passes the same count
// checks as a data row.
Writer::Writer(std::initializer_list<std::string_view> columns) : columns_(columns.size()) {
  for (std::string_view c : columns) String(c);
  EndRow();
}

Writer::Writer(std::span<const std::string> columns) : columns_(columns.size()) {
  for (const std::string& c : columns) String(c);
  EndRow();
}

void Writer::Fail(errors::Error err) {
  err_ = std::move(err);
  out_.clear();
}

bool Writer::BeforeField() {
  if (err_) return false;
  if (fields_ == columns_) {
    Fail(errors::New(absl::StrCat("csv: more than ", columns_, " fields in a row")));
    return false;
  }
  if (fields_ > 0) out_.push_back(',');
  ++fields_;
  return true;
}

Writer& Writer::String(std::string_view text) {
  if (BeforeField()) AppendField(out_, text);
  return *this;
}

Writer& Writer::Double(double v) {
  // The separator is already in out_ when AppendDouble refuses the value; Fail clears the whole
  // buffer, so no half-written row remains.
  if (BeforeField() && !json::AppendDouble(out_, v)) {
    Fail(errors::New("csv: a NaN or an infinity cannot be written"));
  }
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (BeforeField()) AppendInteger(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (BeforeField()) AppendInteger(out_, v);
  return *this;
}

Writer& Writer::Time(const timeutil::Instant& t) {
  if (BeforeField() && !json::AppendTime(out_, t)) {
    Fail(errors::New("csv: a time outside the years 0000-9999 cannot be written"));
  }
  return *this;
}

Writer& Writer::Empty() {
  BeforeField();
  return *this;
}

Writer& Writer::EndRow() {
  if (err_) return *this;
  if (fields_ != columns_) {
    Fail(errors::New(
        absl::StrCat("csv: a row of ", fields_, " fields in a table of ", columns_, " columns")));
    return *this;
  }
  out_.append("\r\n");
  fields_ = 0;
  return *this;
}

std::expected<std::string, errors::Error> Writer::Finish() && {
  // Fail leaves fields_ as it was, so err_ is tested first; otherwise the open-row error could
  // replace the first failure.
  if (!err_ && fields_ != 0) Fail(errors::New("csv: the last row was not ended"));
  if (err_) return std::unexpected(err_);
  return std::move(out_);
}

}  // namespace csv
