/*
 * Turns the bytes of a price list file into a checked PriceList, or into one error that names the
 * first fault found. LoadPriceList reads the file and hands its contents to ParsePriceList, which
 * walks the text twice: CheckSyntax first, for repeated keys and the place of a syntax error, then
 * bj::parse for the values. ReadModel and RateOf then check one hosting model and one rate each.
 * The first fault ends the work, and its error passes up unchanged until LoadPriceList puts the
 * path in front.
 */
#include "services/cost/costmodel/pricelist.h"

#include <absl/strings/str_cat.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace costmodel {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// A first pass over the text that the value parser does not make: it refuses a key given
// twice in one object (the value parser would keep the last one without a word), and
// stops where the text stops being JSON so that the error can say where.
class DuplicateKeyCheck {
 public:
  // The parser demands these four limits of its handler. As an unsigned size, -1 is the largest
  // value there is, so they refuse nothing; the length of the file is bounded in LoadPriceList
  // instead.
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  // The dotted path of the key given twice; empty when there was none.
  const std::string& Duplicate() const { return duplicate_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    // An array has no keys of its own, so its key set stays empty. The "[]" stands for it in a
    // path: a key b repeated in an object within the array a is reported as "a.[].b".
    open_.push_back(Open{{}, "[]"});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) {
    open_.push_back(Open{});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, error_code&) { return Value(); }
  // The parser may hand over one key in pieces, so they gather in key_ until on_key brings the
  // last one. Comparing a single piece could take two different keys for the same.
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    // Keys occur only inside objects, and on_object_begin has pushed an entry by then, so back()
    // is the object that holds this key.
    Open& o = open_.back();
    if (!o.keys.insert(key_).second) {
      duplicate_ = Path(key_);
      ec = bj::error::extra_data;  // any error stops the parser; duplicate() says which
      return false;
    }
    o.key = std::move(key_);
    // A string that was moved from has no specified contents, and the next key is appended to
    // key_, so it must be emptied here.
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return Value(); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return Value(); }
  bool on_double(double, bj::string_view, error_code&) { return Value(); }
  bool on_bool(bool, error_code&) { return Value(); }
  bool on_null(error_code&) { return Value(); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  struct Open {
    // One set for each open object, so the same key in two different objects, such as a rate in
    // both models, is no duplicate.
    std::set<std::string> keys;
    std::string key;  // the member being read; "[]" inside an array
  };

  bool Value() { return true; }
  bool Close() {
    open_.pop_back();
    return true;
  }
  // Joins the keys that lead to the innermost object, then adds `last`. The innermost entry is
  // left out because its key is still the member read before: with cpu_per_core_hour twice under
  // cloud, the outer entry gives "cloud." and `last` gives the rest.
  std::string Path(const std::string& last) const {
    std::string path;
    for (const Open& o : open_) {
      if (&o == &open_.back()) break;
      absl::StrAppend(&path, o.key, ".");
    }
    return path + last;
  }

  std::vector<Open> open_;
  std::string key_;
  std::string duplicate_;
};

// "line L, column C" of byte `offset` in `text`, both counted from 1.
std::string Position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return absl::StrCat("line ", line, ", column ", column);
}

errors::Error CheckSyntax(std::string_view text) {
  bj::basic_parser<DuplicateKeyCheck> parser(bj::parse_options{});
  error_code ec;
  // The false says that no more text will follow, so a document cut short is an error rather than
  // a wait for more. Text after a complete document is not reported here; bj::parse refuses it
  // later, without a position.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Asked before ec, because on_key sets ec too, and a repeated key would otherwise be reported as
  // text that is not JSON.
  if (!parser.handler().Duplicate().empty()) {
    return errors::New(absl::StrCat(parser.handler().Duplicate(), " is given twice"));
  }
  if (ec) {
    return errors::New(absl::StrCat("not JSON: ", ec.message(), " at ", Position(text, used)));
  }
  return {};
}

// The order counts: ParsePriceList takes the first entry for the cloud fields and the other for
// the on-premises ones, and reads them in this order.
constexpr absl::string_view kModels[] = {"cloud", "onprem"};
constexpr absl::string_view kCPU = "cpu_per_core_hour";
constexpr absl::string_view kMemory = "memory_per_gb_hour";
constexpr absl::string_view kName = "name";

std::expected<double, errors::Error> RateOf(const bj::object& model, absl::string_view model_key,
                                            absl::string_view key) {
  const std::string path = absl::StrCat(model_key, ".", key);
  const bj::value* v = model.if_contains(bj::string_view(key.data(), key.size()));
  if (v == nullptr) return std::unexpected(errors::New(path + " is missing"));
  double rate = 0;
  // The parser keeps whole numbers as integers, so a rate written as 1 is not a double and needs
  // the branches below.
  if (v->is_double()) {
    rate = v->get_double();
  } else if (v->is_int64()) {
    rate = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    rate = static_cast<double>(v->get_uint64());
  } else {
    return std::unexpected(errors::New(path + " must be a number"));
  }
  // A number too large for a double, such as 1e999, arrives as infinity. Tested before the range,
  // it gets an error of its own instead of "is above".
  if (!std::isfinite(rate)) return std::unexpected(errors::New(path + " is not finite"));
  // -0 is zero: published as 0, never as -0.
  if (rate == 0) rate = 0;
  if (rate < 0) {
    return std::unexpected(errors::New(absl::StrCat(path, " is negative (", rate, ")")));
  }
  // The limit itself is allowed: 1000 passes and 1000.5 does not.
  if (rate > kMaxRate) {
    return std::unexpected(
        errors::New(absl::StrCat(path, " is above ", kMaxRate, " per hour (", rate, ")")));
  }
  return rate;
}

errors::Error ReadModel(const bj::value& v, absl::string_view model_key, Rates& rates,
                        std::string& name) {
  if (!v.is_object()) return errors::New(absl::StrCat(model_key, " must be a JSON object"));
  const bj::object& model = v.get_object();
  // Unknown keys come before missing ones, so a misspelt rate is reported under the name the
  // operator typed and not as a missing rate.
  for (const auto& member : model) {
    const absl::string_view key(member.key().data(), member.key().size());
    if (key != kCPU && key != kMemory && key != kName) {
      return errors::New(absl::StrCat("unknown key ", model_key, ".", key));
    }
  }
  auto cpu = RateOf(model, model_key, kCPU);
  if (!cpu) return cpu.error();
  auto memory = RateOf(model, model_key, kMemory);
  if (!memory) return memory.error();
  // Both values are doubles, so the compiler would not notice if they were swapped; the order must
  // follow the fields of Rates.
  rates = Rates{*cpu, *memory};
  // The name is optional. Without it `name` is left untouched and keeps the default that PriceList
  // was made with.
  if (const bj::value* n = model.if_contains(bj::string_view(kName.data(), kName.size()))) {
    const std::string path = absl::StrCat(model_key, ".", kName);
    if (!n->is_string()) return errors::New(path + " must be a text");
    const bj::string& text = n->get_string();
    if (text.empty()) return errors::New(path + " is empty");
    if (text.size() > kMaxNameBytes) {
      return errors::New(absl::StrCat(path, " is longer than ", kMaxNameBytes, " bytes"));
    }
    name.assign(text.data(), text.size());
  }
  return {};
}

}  // namespace

std::expected<PriceList, errors::Error> ParsePriceList(std::string_view contents) {
  // Must come before bj::parse, whose result no longer shows that a key was repeated.
  if (errors::Error err = CheckSyntax(contents)) return std::unexpected(err);
  error_code ec;
  const bj::value doc = bj::parse(bj::string_view(contents.data(), contents.size()), ec);
  if (ec) return std::unexpected(errors::New(absl::StrCat("not JSON: ", ec.message())));
  if (!doc.is_object()) return std::unexpected(errors::New("must be a JSON object"));
  const bj::object& top = doc.get_object();
  for (const auto& member : top) {
    const absl::string_view key(member.key().data(), member.key().size());
    if (key != kModels[0] && key != kModels[1]) {
      return std::unexpected(errors::New(absl::StrCat("unknown key ", key)));
    }
  }
  PriceList list;
  for (absl::string_view model_key : kModels) {
    const bj::value* v = top.if_contains(bj::string_view(model_key.data(), model_key.size()));
    if (v == nullptr) return std::unexpected(errors::New(absl::StrCat(model_key, " is missing")));
    const bool cloud = model_key == kModels[0];
    if (errors::Error err = ReadModel(*v, model_key, cloud ? list.cloud : list.onprem,
                                      cloud ? list.cloud_name : list.onprem_name)) {
      return std::unexpected(err);
    }
  }
  return list;
}

std::expected<PriceList, errors::Error> LoadPriceList(const std::string& path) {
  const std::string context = "price list " + path;
  auto fail = [&](std::string fault) {
    return std::unexpected(errors::New(absl::StrCat(context, ": ", fault)));
  };
  // Not blocking: opening a FIFO would wait for a writer, and start-up with it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(absl::StrCat("cannot be opened: ", std::strerror(errno)));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read below. A directory can be opened for reading too, and is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("cannot be opened: not a regular file");
  }
  std::string contents;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal interrupted the read before it brought any bytes, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int err = errno;
      close(fd);
      return fail(absl::StrCat("cannot be read: ", std::strerror(err)));
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
    // Counts the bytes really read, so a file that grows meanwhile is stopped too. The buffer
    // passes the limit by at most one read of 16384 bytes; a file of exactly the limit is
    // accepted.
    if (contents.size() > kMaxPriceListBytes) {
      close(fd);
      return fail(absl::StrCat("is larger than ", kMaxPriceListBytes, " bytes"));
    }
  }
  close(fd);
  auto list = ParsePriceList(contents);
  // ParsePriceList knows no path, so its faults get the same "price list <path>: " start here that
  // `fail` gives the others.
  if (!list) return std::unexpected(errors::Wrap(list.error(), context));
  return list;
}

}  // namespace costmodel
