// The CSV writer of the HTTP answers' table form (RFC 4180).
//
// A table is one header row and any number of data rows, each with exactly as many fields
// as the header. Fields are separated by commas and every row ends with CR LF. A field that
// holds a comma, a quotation mark, a carriage return or a line feed is put between quotation
// marks, with each quotation mark inside it doubled; every other field is written as it is.
// A text field that a spreadsheet would run as a formula, one that begins with "=", "+",
// "-", "@", a tab or a carriage return, gets a leading "'" (inside the quotation marks when
// it has them), which makes the cell show as text; numbers and times are never changed.
// Text is UTF-8: each byte that is not part of a valid UTF-8 sequence is written as U+FFFD,
// the character the JSON answers show for it, so a text field reads back as the same text
// that the JSON answer carries. Numbers and times have the JSON writer's formats (shortest
// round-trip doubles, RFC 3339 times in their own zone), so one value has one text in both
// forms of an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace csv {

// Builds one table into a single buffer.
//
// The first failure (a NaN or an infinity, a time that RFC 3339 cannot express, or a row
// whose field count differs from the header's) clears the buffer, is kept in Error(), and
// makes every further call a no-op, so nothing of a failed table can reach a client.
class Writer {
 public:
  // Starts the table with its header row: the column names, written as text fields.
  explicit Writer(std::initializer_list<std::string_view> columns);
  explicit Writer(std::span<const std::string> columns);

  Writer& String(std::string_view text);
  Writer& Double(double v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // RFC 3339 in the instant's own zone, as the JSON writer writes it.
  Writer& Time(const timeutil::Instant& t);
  // An absent value: the empty field.
  Writer& Empty();
  // Ends the current data row; fails unless it has as many fields as the header.
  Writer& EndRow();

  // The failure that stopped the table; absent while it is good.
  const errors::Error& Error() const { return err_; }

  // The finished table, or the failure; also a failure when a data row was left open.
  std::expected<std::string, errors::Error> Finish() &&;

 private:
  // Called before every field: the separator, and the check that the row has room.
  bool BeforeField();
  void Fail(errors::Error err);

  std::string out_;
  errors::Error err_;
  std::size_t columns_ = 0;
  std::size_t fields_ = 0;  // fields written in the current row
};

// Appends `text` as one text field: quoted when it must be, a formula's leading "'", invalid
// UTF-8 bytes as U+FFFD.
void AppendField(std::string& out, std::string_view text);

}  // namespace csv
