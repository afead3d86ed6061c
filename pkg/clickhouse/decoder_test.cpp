// The decoder layer against byte dumps captured from a real 18.16 server and layouts of
// newer revisions: primitives, types, columns, blocks and packets, fed whole, split at every
// byte, and damaged.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pkg/clickhouse/block.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/clickhouse/types.h"
#include "pkg/clickhouse/wire.h"

namespace clickhouse {
namespace {

using wire::Status;

// "0a 43 6c" -> bytes; spaces and newlines are ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  // The high digit waiting for its partner, or -1 when a new pair starts. "43" sets it to 4, then
  // pushes 4 * 16 + 3 = 0x43. An odd digit at the end is dropped, and since anything outside 0-9
  // and a-f is skipped, capital letters vanish like spaces: dumps must be in lower case.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Read as unsigned char, because a plain char may be signed: 0xff would then be -1 and c >> 4 an
  // index before the digit table.
  for (unsigned char c : bytes) {
    // The space goes before every byte but the first, so the text has no trailing space and
    // compares equal to a literal such as "ac 02".
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A string as the protocol carries it: its byte count as a VarUInt, then the bytes with no
// terminator. The tests join such pieces with Hex() output to build packets by hand.
std::string Str(std::string_view s) {
  std::string out;
  wire::PutString(out, s);
  return out;
}

// Decodes every packet in `bytes`, feeding them in pieces of `chunk` bytes the way a
// socket might deliver them. Returns false (with *error) on a decoding error.
bool DecodeAll(const std::string& bytes, std::size_t chunk, PacketDecoder& d,
               std::vector<ServerPacket>* out, std::string* error, bool* leftover = nullptr) {
  // Holds only the bytes received but not yet consumed by the decoder, as a connection's receive
  // buffer would.
  std::string buffered;
  std::size_t fed = 0;
  ServerPacket p;
  for (;;) {
    // A new reader for each attempt, since the erase and append below move the string's bytes and
    // would leave an older reader pointing at stale memory.
    wire::Reader r(buffered);
    const Status s = d.Decode(r, &p);
    // Consumed bytes are dropped whatever the status, a shortage included. The decoder therefore
    // sees no byte twice, and when it stops midway it may count as consumed only what it has kept
    // in itself or in p.
    buffered.erase(0, r.pos());
    if (s == Status::kError) {
      *error = d.error();
      return false;
    }
    // A finished packet loops back without feeding, so several packets that came in one piece are
    // all taken out before more bytes are added.
    if (s == Status::kOk) {
      out->push_back(std::move(p));
      // p was moved from, and it is otherwise kept between attempts at the same packet; starting
      // from a fresh one keeps fields of the last packet out of the next.
      p = ServerPacket{};
      continue;
    }
    // Reached only when the decoder wants more. Running out of input here is not an error: the
    // function returns true, and a caller that cares about a cut packet must look at *leftover or
    // count the packets.
    if (fed == bytes.size()) break;
    // The last piece may be shorter than chunk. A chunk of 0 would add nothing and loop without
    // end, so callers pass at least 1.
    const std::size_t n = std::min(chunk, bytes.size() - fed);
    buffered.append(bytes, fed, n);
    fed += n;
  }
  // Set only on this path; after a decoding error the caller's variable keeps the value it had.
  if (leftover) *leftover = !buffered.empty();
  return true;
}

// ---- primitives ------------------------------------------------------------------------

TEST(WireTest, VarUIntEncodingsAndTruncation) {
  // Seven bits go in each byte, lowest group first, with the top bit set on all but the last. 300
  // is 2 * 128 + 44, so it becomes 44 | 0x80 = ac, then 02. The largest value needs ten bytes, the
  // tenth holding bit 63 alone.
  const struct {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {171, "ab 01"},
      {300, "ac 02"},
      {54412, "8c a9 03"},
      {54453, "b5 a9 03"},
      {~uint64_t{0}, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    std::string out;
    wire::PutVarUInt(out, c.value);
    EXPECT_EQ(ToHex(out), c.hex) << c.value;
    // The writers accept both std::string and ByteBuffer, and the two must yield the same bytes.
    wire::ByteBuffer buf;
    wire::PutVarUInt(buf, c.value);
    EXPECT_EQ(ToHex(buf.view()), c.hex) << c.value;

    uint64_t v = 0;
    wire::Reader r(out);
    ASSERT_TRUE(r.VarUInt(&v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.remaining(), 0u);
    // Every proper prefix is a shortage, not an error, and consumes nothing.
    for (std::size_t n = 0; n < out.size(); ++n) {
      // Starts at n = 0, so empty input counts as a shortage too. The untouched position lets a
      // caller append bytes and try again from the same place.
      wire::Reader p(out.data(), n);
      EXPECT_FALSE(p.VarUInt(&v));
      EXPECT_FALSE(p.bad());
      EXPECT_EQ(p.pos(), 0u);
    }
  }
  // Eleven bytes, or a tenth byte beyond bit 63, can never be a 64-bit value.
  for (const char* bad : {"ff ff ff ff ff ff ff ff ff ff 01", "80 80 80 80 80 80 80 80 80 02"}) {
    // Nine bytes fill bits 0 to 62, which leaves room for just one bit in the tenth: 02 there
    // would be bit 64. Unlike a shortage this sets bad(), as no further byte could mend it.
    uint64_t v = 0;
    const std::string bytes = Hex(bad);
    wire::Reader r(bytes);
    EXPECT_FALSE(r.VarUInt(&v));
    EXPECT_TRUE(r.bad()) << bad;
  }
}

TEST(WireTest, StringsAndFixedValues) {
  EXPECT_EQ(ToHex(Str("")), "00");
  EXPECT_EQ(ToHex(Str("ab")), "02 61 62");
  // The explicit size matters: built from the literal alone, the string would stop at the zero
  // byte and hold only "a".
  EXPECT_EQ(ToHex(Str(std::string("a\0b", 3))), "03 61 00 62");
  // PutFixed writes as many bytes as its argument's type has, low byte first, so the types are
  // spelled out here: 0.5 is a double and takes eight bytes, 0.25f takes four. 1709251200 is
  // 0x65e11a80, hence 80 1a e1 65.
  std::string f;
  wire::PutFixed(f, uint32_t{1709251200});
  wire::PutFixed(f, int32_t{-1});
  wire::PutFixed(f, 0.5);
  wire::PutFixed(f, 0.25f);
  EXPECT_EQ(ToHex(f), "80 1a e1 65 ff ff ff ff 00 00 00 00 00 00 e0 3f 00 00 80 3e");

  std::string s;
  const std::string nul = Str(std::string("a\0b", 3));
  wire::Reader r(nul);
  ASSERT_TRUE(r.String(&s));
  EXPECT_EQ(s, std::string("a\0b", 3));

  // A string whose bytes have not all arrived rolls back to its length.
  const std::string whole = Str("hello");
  // The three bytes are the length 05 and "he". The length was readable, yet it is given back as
  // well, so the next attempt starts at the string's beginning.
  wire::Reader part(whole.data(), 3);
  EXPECT_FALSE(part.String(&s));
  EXPECT_FALSE(part.bad());
  EXPECT_EQ(part.pos(), 0u);
  // A length beyond the limit is garbage, whatever follows.
  std::string huge;
  // Nothing follows the length, so the error has to come from the length itself; a reader that
  // first waited for the body would report a shortage instead.
  wire::PutVarUInt(huge, wire::kMaxStringSize + 1);
  wire::Reader h(huge);
  EXPECT_FALSE(h.String(&s));
  EXPECT_TRUE(h.bad());
}

TEST(WireTest, ByteBufferGrowsAcrossTheMappedThreshold) {
  wire::ByteBuffer b;
  std::string expect;
  for (int i = 0; i < 300000; ++i) {  // ~ 2.4 MB: heap first, then a growing mapping
    // Each i gives a different value, so a block lost, repeated or misplaced while the buffer
    // grows shows up in the comparison.
    const uint64_t v = static_cast<uint64_t>(i) * 2654435761u;
    wire::PutFixed(b, v);
    expect.append(reinterpret_cast<const char*>(&v), 8);
  }
  ASSERT_EQ(b.size(), expect.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands, megabytes of raw
  // bytes, on a mismatch.
  EXPECT_TRUE(b.view() == expect);
  wire::ByteBuffer moved(std::move(b));
  // Moving hands over the bytes and leaves the source with size 0, not with a view of memory it no
  // longer owns.
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(moved.view() == expect);
  moved.Truncate(8);
  EXPECT_EQ(moved.size(), 8u);
}

// ---- types -----------------------------------------------------------------------------

TEST(TypesTest, ParsesTheTypesServersSend) {
  std::string error;
  auto t = ParseType("LowCardinality(Nullable(String))", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->code, TypeCode::kLowCardinality);
  EXPECT_EQ(t->nested->code, TypeCode::kNullable);
  EXPECT_EQ(t->nested->nested->code, TypeCode::kString);
  // Nullability is seen through the LowCardinality wrapper, although the outer code is not
  // kNullable. Innermost() likewise passes both wrappers to reach String.
  EXPECT_TRUE(t->IsNullable());
  EXPECT_EQ(t->Innermost().code, TypeCode::kString);

  t = ParseType("DateTime('Europe/Berlin')", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->code, TypeCode::kDateTime);
  EXPECT_EQ(t->timezone, "Europe/Berlin");

  t = ParseType("Nullable(DateTime64(3, 'Asia/Tokyo'))", &error);
  ASSERT_TRUE(t) << error;
  // Precision and zone belong to the DateTime64 inside, so they are read through Innermost() and
  // not from the Nullable around it.
  EXPECT_EQ(t->Innermost().precision, 3);
  EXPECT_EQ(t->Innermost().timezone, "Asia/Tokyo");

  t = ParseType("FixedString(17)", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->FixedWidth(), 17u);

  // The third name checks three things at once: a doubled quote stands for one, a comma inside
  // quotes does not end the entry, and values may be negative.
  t = ParseType("Enum8('increment' = 1, 'gauge' = 2, 'it''s, odd' = -3)", &error);
  ASSERT_TRUE(t) << error;
  ASSERT_EQ(t->enum_values.size(), 3u);
  EXPECT_EQ(t->enum_values[0], (std::pair<std::string, int16_t>("increment", 1)));
  EXPECT_EQ(t->enum_values[2], (std::pair<std::string, int16_t>("it's, odd", -3)));

  // The list mixes unknown names, parameters that are missing, unwanted or out of range (300 does
  // not fit the signed byte of an Enum8), wrappers nested in a way that is refused, unbalanced
  // brackets, and real server types such as Array and Decimal that this parser rejects.
  for (const char* bad : {"",
                          "Strin",
                          "String(1)",
                          "FixedString(0)",
                          "FixedString(x)",
                          "FixedString(99999999)",
                          "Nullable(Nullable(UInt8))",
                          "LowCardinality(LowCardinality(String))",
                          "Nullable(LowCardinality(String))",
                          "DateTime64(10)",
                          "DateTime64(3, UTC)",
                          "DateTime()",
                          "Enum8('a' = 300)",
                          "Enum8('a')",
                          "Array(UInt8)",
                          "Decimal(9, 2)",
                          "Nullable(",
                          "UInt8)",
                          "LowCardinality(Nothing)",
                          "Tuple(UInt8, String)"}) {
    // Cleared for every case, or a message left by the previous one would satisfy the check that
    // this failure explains itself.
    error.clear();
    EXPECT_EQ(ParseType(bad, &error), nullptr) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---- packets ---------------------------------------------------------------------------

// The server Hello from 18.16 (revision 54412), byte for byte.
const char* k_hello1816 =
    "00 0a 43 6c 69 63 6b 48 6f 75 73 65 12 10 8c a9 03"
    " 07 45 74 63 2f 55 54 43 02 76 6d 01";

// A SELECT result block from 18.16:
// SELECT toString(number) AS s, toLowCardinality(toString(number % 2)) AS lc,
//        toDateTime(1709251200 + number) AS dt, number AS u, number / 2 AS f
// FROM system.numbers LIMIT 3
const char* k_select_block1816 =
    "01 00 01 00 02 ff ff ff ff 00 05 03"
    " 01 73 06 53 74 72 69 6e 67 01 30 01 31 01 32"
    " 02 6c 63 16 4c 6f 77 43 61 72 64 69 6e 61 6c 69 74 79 28 53 74 72 69 6e 67 29"
    " 01 00 00 00 00 00 00 00 00 06 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
    " 00 01 30 01 31 03 00 00 00 00 00 00 00 01 02 01"
    " 02 64 74 08 44 61 74 65 54 69 6d 65 80 1a e1 65 81 1a e1 65 82 1a e1 65"
    " 01 75 06 55 49 6e 74 36 34"
    " 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"
    " 01 66 07 46 6c 6f 61 74 36 34"
    " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 3f 00 00 00 00 00 00 f0 3f";

// The rest of that SELECT: ProfileInfo, Progress (3 fields at 54412), the empty block and
// EndOfStream.
const char* k_select_tail1816 =
    "06 03 01 7a 01 03 01  03 03 18 00  01 00 01 00 02 ff ff ff ff 00 00 00  05";

void ExpectSelectBlock(const Block& b) {
  // A failed ASSERT leaves only this helper, not the calling test. The two size checks come first
  // because the loop indexes rows and columns without looking.
  ASSERT_EQ(b.rows, 3u);
  ASSERT_EQ(b.columns.size(), 5u);
  EXPECT_EQ(b.columns[0].name, "s");
  EXPECT_EQ(b.columns[1].type->name, "LowCardinality(String)");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.columns[0].data->At(i).text, std::to_string(i));
    // The column arrives as a dictionary "", "0", "1" and the keys 1 2 1, so rows 0, 1 and 2 read
    // "0", "1", "0".
    EXPECT_EQ(b.columns[1].data->At(i).text, std::to_string(i % 2));
    const Cell dt = b.columns[2].data->At(i);
    EXPECT_EQ(dt.kind, Cell::Kind::kDateTime);
    EXPECT_EQ(dt.i, 1709251200 + static_cast<int64_t>(i));
    const Cell u = b.columns[3].data->At(i);
    EXPECT_EQ(u.kind, Cell::Kind::kUnsigned);
    EXPECT_EQ(u.bits, 64);
    EXPECT_EQ(u.u, i);
    // Exact comparison is fine here: 0, 0.5 and 1 have exact binary forms.
    EXPECT_EQ(b.columns[4].data->At(i).f, i / 2.0);
  }
}

TEST(PacketDecoderTest, HelloAndSelectFrom1816AtEverySplit) {
  // The three dumps form one stream because the Hello sets the revision by which the packets after
  // it are decoded.
  const std::string stream = Hex(k_hello1816) + Hex(k_select_block1816) + Hex(k_select_tail1816);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{64}, stream.size()}) {
    // One decoder per chunk size: a decoder past its handshake refuses a second Hello.
    PacketDecoder d;
    std::vector<ServerPacket> packets;
    std::string error;
    // Starts as true so that the check below proves DecodeAll reached its end and found the buffer
    // empty.
    bool leftover = true;
    ASSERT_TRUE(DecodeAll(stream, chunk, d, &packets, &error, &leftover)) << chunk << ": " << error;
    EXPECT_FALSE(leftover);
    ASSERT_EQ(packets.size(), 6u) << chunk;
    EXPECT_EQ(packets[0].code, ServerCode::kHello);
    EXPECT_EQ(packets[0].hello.name, "ClickHouse");
    EXPECT_EQ(packets[0].hello.version_major, 18u);
    EXPECT_EQ(packets[0].hello.version_minor, 16u);
    EXPECT_EQ(packets[0].hello.version_patch, 1u);
    EXPECT_EQ(packets[0].hello.revision, 54412u);
    EXPECT_EQ(packets[0].hello.timezone, "Etc/UTC");
    EXPECT_EQ(packets[0].hello.display_name, "vm");
    EXPECT_EQ(d.revision(), 54412u);
    ASSERT_EQ(packets[1].code, ServerCode::kData);
    ExpectSelectBlock(packets[1].block);
    EXPECT_EQ(packets[2].code, ServerCode::kProfileInfo);
    // Byte 7a in the tail dump, 7 * 16 + 10 = 122.
    EXPECT_EQ(packets[2].profile_info.bytes, 122u);
    EXPECT_TRUE(packets[2].profile_info.applied_limit);
    EXPECT_EQ(packets[3].code, ServerCode::kProgress);
    // The packet 03 03 18 00 is the code, 3 rows, 0x18 = 24 bytes and a total of 0.
    EXPECT_EQ(packets[3].progress.rows, 3u);
    EXPECT_EQ(packets[3].progress.bytes, 24u);
    EXPECT_EQ(packets[4].code, ServerCode::kData);
    EXPECT_TRUE(packets[4].block.empty());
    EXPECT_EQ(packets[5].code, ServerCode::kEndOfStream);
  }
}

TEST(PacketDecoderTest, RevisionDecidesTheShapeOfProgressAndHello) {
  // A newer server's Hello: revision 54460 negotiates 54453, which has the same fields.
  const std::string hello = Hex("00") + Str("ClickHouse") + Hex("18 08") + Hex("bc a9 03") +
                            Str("Europe/Berlin") + Str("ch1") + Hex("02");
  PacketDecoder d;
  std::vector<ServerPacket> packets;
  std::string error;
  ASSERT_TRUE(DecodeAll(hello, 1, d, &packets, &error)) << error;
  ASSERT_EQ(packets.size(), 1u);
  // The packet keeps the revision the server announced, while the decoder works with the lower of
  // the two sides: min(54460, 54453) = 54453.
  EXPECT_EQ(packets[0].hello.revision, 54460u);
  EXPECT_EQ(packets[0].hello.timezone, "Europe/Berlin");
  EXPECT_EQ(packets[0].hello.version_patch, 2u);
  EXPECT_EQ(d.revision(), kClientRevision);

  // Progress has five fields at 54453 and three at 54412: the same bytes decode to one
  // Progress there and to a Progress and an EndOfStream here.
  const std::string bytes = Hex("03 03 18 00 05 09");
  // A decoder given a revision starts as if the handshake were over, so packets can be fed without
  // a Hello. The newer one reads 3, 24, 0, 5 and 9 as the fields of one Progress; the older one
  // stops after 0 and takes 05 as the next packet's code.
  PacketDecoder newer(54453), older(54412);
  std::vector<ServerPacket> a, b;
  ASSERT_TRUE(DecodeAll(bytes, 1, newer, &a, &error)) << error;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].progress.written_rows, 5u);
  EXPECT_EQ(a[0].progress.written_bytes, 9u);
  bool leftover = false;
  ASSERT_FALSE(DecodeAll(bytes, 1, older, &b, &error, &leftover));  // 09 is no reply of ours
  // Packets are handed over as they are decoded, so the two complete ones before the bad byte are
  // there although DecodeAll failed.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].progress.total_rows, 0u);
  EXPECT_EQ(b[1].code, ServerCode::kEndOfStream);
}

TEST(PacketDecoderTest, ExceptionsTableColumnsAndProfileEvents) {
  // The code is a four-byte integer, 3c = 60. The byte after the stack trace says whether a nested
  // exception follows: 01 after the outer one, 00 after the inner one, which ends the chain.
  const std::string exc = Hex("02 3c 00 00 00") + Str("DB::Exception") +
                          Str("DB::Exception: Table default.nope doesn't exist.") + Str("trace") +
                          Hex("01") + Hex("2a 00 00 00") + Str("DB::Exception") + Str("inner") +
                          Str("") + Hex("00");
  // TableColumns (current servers before an INSERT schema), then ProfileEvents whose type
  // column is an Enum8 and whose value column is Int64.
  std::string events =
      Hex("0b") + Str("") + Str("columns format version: 1\n1 columns:\n`x` UInt8\n");
  // The block header ends in 06 02, six columns of two rows. Each column then follows as its name,
  // its type and both its values, so the pieces below must be appended in this order.
  events += Hex("0e") + Str("") + Hex("01 00 02 ff ff ff ff 00 06 02");
  events += Str("host_name") + Str("String") + Str("h") + Str("h");
  events += Str("current_time") + Str("DateTime") + Hex("80 1a e1 65 80 1a e1 65");
  events +=
      Str("thread_id") + Str("UInt64") + Hex("07 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00");
  events += Str("type") + Str("Enum8('increment' = 1, 'gauge' = 2)") + Hex("01 02");
  events += Str("name") + Str("String") + Str("SelectedRows") + Str("MemoryTrackerUsage");
  events += Str("value") + Str("Int64") + Hex("03 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff");

  PacketDecoder d(54453);
  std::vector<ServerPacket> packets;
  std::string error;
  ASSERT_TRUE(DecodeAll(exc + events, 5, d, &packets, &error)) << error;
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].code, ServerCode::kException);
  EXPECT_EQ(packets[0].exception.code, 60);
  // The server repeats the exception's name at the start of the message; ExceptionMessage returns
  // the text without that "DB::Exception: " prefix.
  EXPECT_EQ(ExceptionMessage(packets[0].exception), "Table default.nope doesn't exist.");
  EXPECT_EQ(packets[0].exception.nested, "inner");
  EXPECT_EQ(packets[1].code, ServerCode::kTableColumns);
  EXPECT_NE(packets[1].table_columns.find("`x` UInt8"), std::string::npos);
  ASSERT_EQ(packets[2].code, ServerCode::kProfileEvents);
  const Block& b = packets[2].block;
  ASSERT_EQ(b.rows, 2u);
  // On the wire the values are only the bytes 01 and 02; the texts come from the names listed in
  // the column's type.
  EXPECT_EQ(b.columns[3].data->At(0).text, "increment");
  EXPECT_EQ(b.columns[3].data->At(1).text, "gauge");
  EXPECT_EQ(b.columns[5].data->At(1).i, -2);
}

// A block with one column of `type` and the column data `data` (rows given).
std::string OneColumnBlock(std::string_view type, std::size_t rows, const std::string& data) {
  // The row count goes into the header as given and is not checked against data, which lets the
  // malformed cases below declare two rows and supply one key.
  std::string b = Hex("01") + Str("");
  PutBlockHeader(b, 1, rows);
  b += Str("c") + Str(type) + data;
  return b;
}

Block DecodeBlock(const std::string& packet, std::string* error) {
  PacketDecoder d(54412);
  std::vector<ServerPacket> packets;
  // Failure, a packet cut short and more than one packet all give an empty block. Callers must
  // therefore assert the row count before they touch columns[0]; for a cut packet the error text
  // stays as it was.
  if (!DecodeAll(packet, 3, d, &packets, error) || packets.size() != 1) return Block{};
  return std::move(packets[0].block);
}

TEST(ColumnsTest, NullableFixedStringDatesAndLowCardinality) {
  std::string error;
  // Nullable(UInt32): null map first, then a value for every row.
  Block b = DecodeBlock(
      OneColumnBlock("Nullable(UInt32)", 3, Hex("00 01 00  05 00 00 00 00 00 00 00 07 00 00 00")),
      &error);
  ASSERT_EQ(b.rows, 3u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).u, 5u);
  // The null map decides, not the value: row 1 still has four zero bytes among the values, and
  // they must be stepped over for row 2 to read 7.
  EXPECT_EQ(b.columns[0].data->At(1).kind, Cell::Kind::kNull);
  EXPECT_EQ(b.columns[0].data->At(2).u, 7u);

  // FixedString(3): padding kept as sent.
  b = DecodeBlock(OneColumnBlock("FixedString(3)", 2, Hex("64 65 00  61 62 63")), &error);
  ASSERT_EQ(b.rows, 2u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).text, std::string("de\0", 3));
  EXPECT_EQ(b.columns[0].data->At(1).text, "abc");

  // Date 2024-03-01 = day 19783; DateTime64(3) ticks, negative too.
  b = DecodeBlock(OneColumnBlock("Date", 1, Hex("47 4d")), &error);
  ASSERT_EQ(b.rows, 1u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).kind, Cell::Kind::kDate);
  // The bytes 47 4d are a 16-bit number, low byte first: 0x4d47 = 77 * 256 + 71 = 19783.
  EXPECT_EQ(b.columns[0].data->At(0).i, 19783);
  std::string ticks;
  wire::PutFixed(ticks, int64_t{1709251200123});
  wire::PutFixed(ticks, int64_t{-1});
  b = DecodeBlock(OneColumnBlock("DateTime64(3, 'Asia/Tokyo')", 2, ticks), &error);
  ASSERT_EQ(b.rows, 2u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).kind, Cell::Kind::kDateTime64);
  // The cell carries the raw tick count, and its precision gives the scale: with 3, these ticks
  // are 1709251200.123 seconds. The zone stays with the column's type.
  EXPECT_EQ(b.columns[0].data->At(0).i, 1709251200123);
  EXPECT_EQ(b.columns[0].data->At(0).precision, 3);
  EXPECT_EQ(b.columns[0].type->timezone, "Asia/Tokyo");

  // LowCardinality(Nullable(String)) [NULL, 'b', '']: dictionary ["", "", "b"], keys 0 2 1.
  const std::string lc =
      Hex("01 00 00 00 00 00 00 00  00 06 00 00 00 00 00 00  03 00 00 00 00 00 00 00") + Str("") +
      Str("") + Str("b") + Hex("03 00 00 00 00 00 00 00  00 02 01");
  b = DecodeBlock(OneColumnBlock("LowCardinality(Nullable(String))", 3, lc), &error);
  ASSERT_EQ(b.rows, 3u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).kind, Cell::Kind::kNull);
  EXPECT_EQ(b.columns[0].data->At(1).text, "b");
  // Dictionary entries 0 and 1 are both empty text, so only the key separates them: key 0 is NULL,
  // key 1 is a real empty string.
  EXPECT_EQ(b.columns[0].data->At(2).kind, Cell::Kind::kText);
  EXPECT_EQ(b.columns[0].data->At(2).text, "");

  // UInt16 keys (index type 0x601) over a dictionary of 301 values.
  std::string wide = Hex("01 00 00 00 00 00 00 00  01 06 00 00 00 00 00 00");
  // One leading empty entry plus "v0" to "v299" makes 301, which puts "v" + n at key n + 1.
  wire::PutFixed(wide, uint64_t{301});
  wide += Str("");
  for (int i = 0; i < 300; ++i) wide += Str("v" + std::to_string(i));
  wire::PutFixed(wide, uint64_t{2});
  // 300 is 0x012c and needs both bytes. If keys were read as single bytes, this row would come out
  // as another entry.
  wire::PutFixed(wide, uint16_t{300});
  wire::PutFixed(wide, uint16_t{1});
  b = DecodeBlock(OneColumnBlock("LowCardinality(String)", 2, wide), &error);
  ASSERT_EQ(b.rows, 2u) << error;
  EXPECT_EQ(b.columns[0].data->At(0).text, "v299");
  EXPECT_EQ(b.columns[0].data->At(1).text, "v0");
}

TEST(ColumnsTest, MalformedDataIsAnError) {
  // Dictionary version 1, then the key type 0x600, which means one-byte keys where 0x601 above
  // means two. The global dictionary case sends 0x700 instead, the same with bit 0x100 set.
  const std::string lc_head = Hex("01 00 00 00 00 00 00 00  00 06 00 00 00 00 00 00");
  // error_part ties each case to its intended cause; without it, a packet refused for some other
  // reason would pass too.
  const struct {
    const char* what;
    std::string packet;
    const char* error_part;
  } cases[] = {
      {"unknown block info field", Hex("01") + Str("") + Hex("03 00 00"), "block info field 3"},
      {"unsupported type", OneColumnBlock("Array(UInt8)", 1, Hex("01")), "unsupported"},
      {"dictionary version",
       OneColumnBlock("LowCardinality(String)", 1, Hex("02 00 00 00 00 00 00 00")), "version 2"},
      {"global dictionary",
       OneColumnBlock("LowCardinality(String)", 1,
                      Hex("01 00 00 00 00 00 00 00  00 07 00 00 00 00 00 00")),
       "global dictionary"},
      {"key outside the dictionary",
       OneColumnBlock("LowCardinality(String)", 1,
                      lc_head + Hex("01 00 00 00 00 00 00 00") + Str("x") +
                          Hex("01 00 00 00 00 00 00 00  05")),
       "outside a dictionary of 1"},
      {"key count",
       OneColumnBlock("LowCardinality(String)", 2,
                      lc_head + Hex("01 00 00 00 00 00 00 00") + Str("x") +
                          Hex("01 00 00 00 00 00 00 00  00")),
       "1 keys for 2 rows"},
      {"unknown packet code", Hex("63"), "packet code 99"},
      {"tables status packet", Hex("09"), "packet code 9"},
      {"Hello after the handshake", Hex(k_hello1816), "unexpected Hello"},
      {"absurd string", Hex("01") + Str("") + Hex("00 01 01 ff ff ff ff 0f"), "exceeds the limit"},
  };
  for (const auto& c : cases) {
    PacketDecoder d(54412);
    std::vector<ServerPacket> packets;
    std::string error;
    // DecodeAll returns true when input merely runs out, so each case must be recognised as wrong
    // from the bytes given, not left waiting for more.
    EXPECT_FALSE(DecodeAll(c.packet, 1, d, &packets, &error)) << c.what;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
  }
  // Before the handshake only Hello or Exception may come.
  PacketDecoder fresh;
  std::vector<ServerPacket> packets;
  std::string error;
  // The same byte is a valid EndOfStream once a revision is settled, as in the SELECT tail.
  EXPECT_FALSE(DecodeAll(Hex("05"), 1, fresh, &packets, &error));
  EXPECT_NE(error.find("expected the server's Hello"), std::string::npos) << error;
}

TEST(PacketDecoderTest, TruncatedOrRandomBytesNeverDecodeWrongly) {
  // Every prefix of a valid stream is either complete packets plus a shortage, never an
  // error; then random damage to it ends in a shortage or an error, never a crash.
  const std::string stream = Hex(k_select_block1816) + Hex(k_select_tail1816);
  for (std::size_t n = 0; n < stream.size(); ++n) {
    PacketDecoder d(54412);
    std::vector<ServerPacket> packets;
    std::string error;
    bool leftover = false;
    ASSERT_TRUE(DecodeAll(stream.substr(0, n), 1 + n % 5, d, &packets, &error, &leftover))
        << n << ": " << error;
    // The whole stream holds five packets and the last, EndOfStream, is a single byte, so any
    // proper prefix can complete four at most.
    EXPECT_LT(packets.size(), 5u);
  }
  // A fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = stream;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = static_cast<char>(rng());
    // Odd rounds use the revision the stream was captured at; even rounds read it by the newer
    // layout, which sends the decoder down other paths even where the bytes are intact.
    PacketDecoder d(round % 2 ? 54412 : 54453);
    std::vector<ServerPacket> packets;
    std::string error;
    // The result is ignored on purpose: damage inside a string or a number can still decode as a
    // valid packet, so both outcomes are allowed.
    DecodeAll(damaged, 1 + rng() % 64, d, &packets, &error);
  }
}

// ---- client packets --------------------------------------------------------------------

TEST(ClientPacketsTest, HelloQueryAndEmptyBlockLayouts) {
  ClientIdentity probe;
  probe.name = "probe";
  std::string hello;
  PutHello(hello, probe, "", "default", "");
  // Both sides pass through ToHex, so literals may be spaced and split freely and a mismatch
  // prints as readable hex. After the revision b5 a9 03 come the three string arguments in order:
  // 00, 07 with "default", 00.
  EXPECT_EQ(ToHex(hello),
            ToHex(Hex("00 05 70 72 6f 62 65 01 00 b5 a9 03 00 07 64 65 66 61 75 6c 74 00")));

  // The client's Data packet has code 02, while the server's has 01. The last two zeros are the
  // column and row counts; PutQuery ends every statement with this same block.
  const std::string empty_block = "02 00 01 00 02 ff ff ff ff 00 00 00";
  std::string empty;
  PutEmptyData(empty);
  EXPECT_EQ(ToHex(empty), empty_block);

  // At 54412: no start time, depth, OpenTelemetry, replica fields or interserver secret.
  std::string q;
  PutQuery(q, 54412, probe, "SELECT 1", 1709251200000000);
  EXPECT_EQ(ToHex(q),
            ToHex(Hex("01 00 01 00 00 09 30 2e 30 2e 30 2e 30 3a 30 01 00 00 05 70 72 6f 62 65"
                      " 01 00 b5 a9 03 00 00 00 02 00 08 53 45 4c 45 43 54 20 31") +
                  Hex(empty_block)));
  // At 54453: all of them.
  q.clear();
  // The start time is now written as eight bytes, low byte first: 1709251200000000 is
  // 0x0006128e0e9ba000, seen below as 00 a0 9b 0e 8e 12 06 00. The call at 54412 took the same
  // argument and left it out.
  PutQuery(q, 54453, probe, "SELECT 1", 1709251200000000);
  EXPECT_EQ(
      ToHex(q),
      ToHex(Hex("01 00 01 00 00 09 30 2e 30 2e 30 2e 30 3a 30 00 a0 9b 0e 8e 12 06 00 01 00 00"
                " 05 70 72 6f 62 65 01 00 b5 a9 03 00 00 00 00 00 00 00 00 00 02 00"
                " 08 53 45 4c 45 43 54 20 31") +
            Hex(empty_block)));

  // Settings: a VarUInt value at 54412, (name, flags "important", text) at 54453.
  const IntegerSetting settings[] = {{"insert_distributed_sync", 1}, {"max_threads", 300}};
  // Each name begins with its length: 0x17 = 23 characters here, 0x0b = 11 for max_threads.
  const std::string names =
      "17 69 6e 73 65 72 74 5f 64 69 73 74 72 69 62 75 74 65 64 5f 73 79 6e 63";
  const std::string max_threads = "0b 6d 61 78 5f 74 68 72 65 61 64 73";
  q.clear();
  // 300 goes out as the VarUInt ac 02, and a 00 in place of another name ends the list. Without
  // settings that 00 is still sent, so the server finds the end of the list either way.
  PutQuery(q, 54412, probe, "SELECT 1", 1709251200000000, settings);
  EXPECT_EQ(ToHex(q),
            ToHex(Hex("01 00 01 00 00 09 30 2e 30 2e 30 2e 30 3a 30 01 00 00 05 70 72 6f 62 65"
                      " 01 00 b5 a9 03 00 00 " +
                      names + " 01 " + max_threads +
                      " ac 02 00"
                      " 02 00 08 53 45 4c 45 43 54 20 31") +
                  Hex(empty_block)));
  q.clear();
  // The numbers now travel as text: 1 becomes 01 31 and 300 becomes 03 33 30 30, each after a
  // flags byte of 01. The closing 00 is the same as at the older revision.
  PutQuery(q, 54453, probe, "SELECT 1", 1709251200000000, settings);
  EXPECT_EQ(
      ToHex(q),
      ToHex(Hex("01 00 01 00 00 09 30 2e 30 2e 30 2e 30 3a 30 00 a0 9b 0e 8e 12 06 00 01 00 00"
                " 05 70 72 6f 62 65 01 00 b5 a9 03 00 00 00 00 00 00 00 " +
                names + " 01 01 31 " + max_threads +
                " 01 03 33 30 30 00 00 02 00"
                " 08 53 45 4c 45 43 54 20 31") +
            Hex(empty_block)));
}

}  // namespace
}  // namespace clickhouse
