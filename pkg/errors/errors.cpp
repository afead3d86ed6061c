#include "pkg/errors/errors.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <boost/stacktrace.hpp>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace errors {

struct Error::Impl {
  std::string text;
  Error cause;
  // Present when this error recorded a stack; resolved to frames on first use.
  std::optional<boost::stacktrace::stacktrace> trace;
  // Mutable because Stack is reached through a pointer to const. Copies of an error share both
  // members, so the frames are resolved once for all of them.
  mutable std::once_flag resolved_once;
  mutable std::vector<Frame> resolved;
};

namespace {

// Text returns a reference, so the absent error needs a string that outlives the call.
const std::string kEmpty;

// Symbols and source lines, from one state for the whole process. The library's own frame
// lookups make one state per thread that asks, each holding its own copy of the debug
// information (tens to hundreds of MB, never given back): every I/O thread that wrote one
// error line with a stack kept one. One state serves every thread here, one lookup at a time.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    // Never destroyed: other threads may ask until the process ends.
    static Symbolizer* const kInstance = new Symbolizer();
    return *kInstance;
  }

  Frame Resolve(const void* address) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Frame f;
    std::lock_guard lock(mu_);
    if (state_ == nullptr) return f;
    // The source line from the debug information; the name from the symbol table, which
    // has it qualified (the debug information names a member function by its bare name).
    ::backtrace_pcinfo(state_, pc, OnLine, OnError, &f);
    ::backtrace_syminfo(state_, pc, OnSymbol, OnError, &f);
    f.function = Demangle(f.function);
    return f;
  }

 private:
  Symbolizer() {
    // Not threaded: mu_ serialises every use.
    state_ = ::backtrace_create_state(nullptr, /*threaded=*/0, OnError, nullptr);
  }

  // Called for the frame and then for each function it was inlined into: the last call,
  // the function that holds the code, names the frame, with its source line.
  static int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    Frame& f = *static_cast<Frame*>(data);
    if (file != nullptr) f.file = file;
    if (function != nullptr) f.function = function;
    f.line = line;
    return 0;
  }
  static void OnSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                       std::uintptr_t) {
    if (symbol != nullptr) static_cast<Frame*>(data)->function = symbol;
  }
  static void OnError(void*, const char*, int) {}  // a frame it cannot find stays unknown

  static std::string Demangle(const std::string& name) {
    if (name.empty()) return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (plain == nullptr) return name;
    std::string out = plain;
    std::free(plain);
    return out;
  }

  std::mutex mu_;
  ::backtrace_state* state_ = nullptr;
};

// Both Record and its callers stay real frames so that the skip count is exact.
[[gnu::noinline]] std::optional<boost::stacktrace::stacktrace> Record(int skip) {
  // Drop Record itself and the public constructor that called it.
  return boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 2, kMaxStackFrames);
}

}  // namespace

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // An absent target matches only an absent error, not the empty end of a chain.
  if (!target.impl_) return !impl_;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.impl_.get()) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

bool Error::HasStack() const { return impl_ && impl_->trace.has_value(); }

std::vector<Frame> Error::Stack() const {
  if (!HasStack()) return {};
  std::call_once(impl_->resolved_once, [impl = impl_.get()] {
    impl->resolved.reserve(impl->trace->size());
    Symbolizer& symbols = Symbolizer::Get();
    for (const auto& f : *impl->trace) impl->resolved.push_back(symbols.Resolve(f.address()));
  });
  return impl_->resolved;
}

Error New(std::string text) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return Error();
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::string(context) + ": " + cause.Text();
  // The cause is moved only after its text has been read for the line above.
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

[[gnu::noinline]] Error WithStack(std::string text, int skip) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->trace = Record(skip);
  return Error(std::move(impl));
}

[[gnu::noinline]] Error WrapWithStack(Error cause, std::string_view context, int skip) {
  if (!cause) return Error();
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::string(context) + ": " + cause.Text();
  impl->cause = std::move(cause);
  impl->trace = Record(skip);
  return Error(std::move(impl));
}

}  // namespace errors
