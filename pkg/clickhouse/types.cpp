/*
 * Turns a column type's textual name into an immutable tree of Type nodes and answers layout
 * questions about such a tree. ParseType starts the recursive Parse at depth 0, which separates
 * the family from its parenthesised arguments and validates them per family. Nullable and
 * LowCardinality recurse into their one argument. The text is handled as views into the caller's
 * string, but everything a Type keeps is copied out, so the result outlives the input. A failure
 * returns null with one message in the caller's error string.
 */
#include "pkg/clickhouse/types.h"

#include <charconv>

namespace clickhouse {

namespace {

constexpr std::size_t kMaxFixedStringSize = 0xFFFFFF;  // the server's own limit

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Splits "a, 'b,c', X(d, e)" at top-level commas, outside quotes and parentheses.
bool SplitArgs(std::string_view s, std::vector<std::string_view>* out) {
  // The pieces are views into `s`. Empty input still gives one empty piece, so "UInt8()" counts as
  // having an argument and is refused later.
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so that \' does not end the literal.
        ++i;
      } else if (c == '\'') {
        quoted = false;
      }
      continue;
    }
    if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Catches "a)(b", whose parentheses balance in number but not in order.
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      out->push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (quoted || depth != 0) return false;
  out->push_back(Trim(s.substr(start)));
  return true;
}

// A single-quoted literal with backslash escapes; the whole of `s`.
bool Unquote(std::string_view s, std::string* out) {
  // The length check comes first because a lone quote is both front and back.
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  out->clear();
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // A backslash just before the last quote escapes that quote, which leaves the literal
      // unterminated.
      if (i + 2 >= s.size()) return false;
      c = s[++i];
      switch (c) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case '0':
          c = '\0';
          break;
        default:
          break;
      }
    } else if (c == '\'') {
      // A doubled quote inside the literal stands for one quote.
      if (i + 2 < s.size() && s[i + 1] == '\'') {
        // Consumes the second quote of the pair; the bound in the condition keeps the closing
        // quote from being taken for it.
        ++i;
      } else {
        return false;
      }
    }
    out->push_back(c);
  }
  return true;
}

// Takes the whole trimmed text or fails: trailing characters, a leading '+' and values outside T's
// range are refused, so T itself is the first range check.
template <typename T>
bool ParseInt(std::string_view s, T* v) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Simple {
  std::string_view name;
  TypeCode code;
};
constexpr Simple kSimple[] = {
    {"UInt8", TypeCode::kUInt8},     {"UInt16", TypeCode::kUInt16},
    {"UInt32", TypeCode::kUInt32},   {"UInt64", TypeCode::kUInt64},
    {"Int8", TypeCode::kInt8},       {"Int16", TypeCode::kInt16},
    {"Int32", TypeCode::kInt32},     {"Int64", TypeCode::kInt64},
    {"Float32", TypeCode::kFloat32}, {"Float64", TypeCode::kFloat64},
    {"Bool", TypeCode::kBool},       {"String", TypeCode::kString},
    {"Date", TypeCode::kDate},       {"DateTime", TypeCode::kDateTime},
    {"Nothing", TypeCode::kNothing},
};

// Callers rely on the shape this guarantees: a Nullable or LowCardinality node always has a nested
// type, and the deepest tree accepted is LowCardinality(Nullable(X)).
std::shared_ptr<const Type> Parse(std::string_view name, int depth, std::string* error) {
  name = Trim(name);
  auto fail = [&](std::string why) -> std::shared_ptr<const Type> {
    *error = "column type " + std::string(name) + ": " + why;
    return nullptr;
  };
  // Checked before recursing, since the rules on which types may nest run only after the inner
  // parse returns; this bounds the stack on hostile or broken names.
  if (depth > 4) return fail("nested too deeply");

  auto t = std::make_shared<Type>();
  t->name = std::string(name);
  std::string_view family = name;
  std::vector<std::string_view> args;
  const std::size_t open = name.find('(');
  if (open != std::string_view::npos) {
    if (name.back() != ')') return fail("malformed parameters");
    family = Trim(name.substr(0, open));
    // For "FixedString(16)", open is 11 and the size 15, so this takes 2 characters from index 12:
    // "16".
    if (!SplitArgs(name.substr(open + 1, name.size() - open - 2), &args)) {
      return fail("malformed parameters");
    }
  }

  for (const Simple& s : kSimple) {
    if (family != s.name) continue;
    t->code = s.code;
    // A bare DateTime is accepted and leaves the timezone empty; an explicit empty zone is
    // refused, so empty can only mean that none was given.
    if (s.code == TypeCode::kDateTime && !args.empty()) {
      if (args.size() != 1 || !Unquote(args[0], &t->timezone) || t->timezone.empty()) {
        return fail("expected DateTime('zone')");
      }
    } else if (!args.empty()) {
      return fail("takes no parameters");
    }
    return t;
  }

  if (family == "FixedString") {
    t->code = TypeCode::kFixedString;
    if (args.size() != 1 || !ParseInt(args[0], &t->size) || t->size == 0 ||
        t->size > kMaxFixedStringSize) {
      return fail("expected FixedString(N) with N from 1 to 16777215");
    }
    return t;
  }
  if (family == "DateTime64") {
    t->code = TypeCode::kDateTime64;
    if (args.empty() || args.size() > 2 || !ParseInt(args[0], &t->precision) || t->precision < 0 ||
        t->precision > 9) {
      return fail("expected DateTime64(P[, 'zone']) with P from 0 to 9");
    }
    if (args.size() == 2 && (!Unquote(args[1], &t->timezone) || t->timezone.empty())) {
      return fail("expected DateTime64(P, 'zone')");
    }
    return t;
  }
  if (family == "Enum8" || family == "Enum16") {
    const bool is8 = family == "Enum8";
    t->code = is8 ? TypeCode::kEnum8 : TypeCode::kEnum16;
    if (args.empty()) return fail("enum without values");
    for (std::string_view a : args) {
      // 'label' = value; the label may contain '='.
      const std::size_t eq = a.rfind('=');
      if (eq == std::string_view::npos) return fail("malformed enum value");
      std::string label;
      int16_t value = 0;
      // ParseInt already limits the value to int16_t, which is Enum16's range; only Enum8 needs
      // the narrower check.
      if (!Unquote(Trim(a.substr(0, eq)), &label) || !ParseInt(a.substr(eq + 1), &value) ||
          (is8 && (value < -128 || value > 127))) {
        return fail("malformed enum value");
      }
      t->enum_values.emplace_back(std::move(label), value);
    }
    return t;
  }
  if (family == "Nullable" || family == "LowCardinality") {
    const bool nullable = family == "Nullable";
    t->code = nullable ? TypeCode::kNullable : TypeCode::kLowCardinality;
    if (args.size() != 1) return fail("expected one nested type");
    t->nested = Parse(args[0], depth + 1, error);
    // The inner call has already written its own message, naming the inner type, so it is not
    // overwritten here.
    if (!t->nested) return nullptr;
    const TypeCode inner = t->nested->code;
    // Applies to both wrappers: LowCardinality may only be the outermost type, which is what lets
    // IsNullable look just one level down.
    if (inner == TypeCode::kLowCardinality) return fail("LowCardinality cannot be nested");
    if (nullable && inner == TypeCode::kNullable) return fail("Nullable cannot be nested");
    if (!nullable && inner == TypeCode::kNullable &&
        t->nested->nested->code == TypeCode::kNothing) {
      return fail("LowCardinality(Nullable(Nothing)) is not supported");
    }
    if (!nullable && inner == TypeCode::kNothing)
      return fail("LowCardinality(Nothing) is not supported");
    return t;
  }
  return fail("unsupported type");
}

}  // namespace

// Bytes one value takes, or 0 for types without a fixed width: String, Nullable and
// LowCardinality. Parsing refuses FixedString(0), so a parsed type's 0 is unambiguous.
std::size_t Type::FixedWidth() const {
  switch (code) {
    case TypeCode::kUInt8:
    case TypeCode::kInt8:
    case TypeCode::kBool:
    case TypeCode::kEnum8:
    case TypeCode::kNothing:
      return 1;
    case TypeCode::kUInt16:
    case TypeCode::kInt16:
    case TypeCode::kDate:
    case TypeCode::kEnum16:
      return 2;
    case TypeCode::kUInt32:
    case TypeCode::kInt32:
    case TypeCode::kFloat32:
    case TypeCode::kDateTime:
      return 4;
    case TypeCode::kUInt64:
    case TypeCode::kInt64:
    case TypeCode::kFloat64:
    case TypeCode::kDateTime64:
      return 8;
    case TypeCode::kFixedString:
      return size;
    default:
      return 0;
  }
}

// LowCardinality(Nullable(String)) gives String, and an unwrapped type gives itself. The reference
// is into this tree and must not outlive it.
const Type& Type::Innermost() const {
  const Type* t = this;
  while (t->nested) t = t->nested.get();
  return *t;
}

// True for Nullable(X) and LowCardinality(Nullable(X)), the two places where parsing lets a
// Nullable stand.
bool Type::IsNullable() const {
  if (code == TypeCode::kNullable) return true;
  return code == TypeCode::kLowCardinality && nested->code == TypeCode::kNullable;
}

// `error` must not be null, and is written only on failure.
std::shared_ptr<const Type> ParseType(std::string_view name, std::string* error) {
  return Parse(name, 0, error);
}

}  // namespace clickhouse
