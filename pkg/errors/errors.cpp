/*
 * Represents each error as a shared Impl whose cause is another Error, so wrapping builds a chain.
 * The makers fill a fresh Impl and then hand it over as a pointer to const; afterwards only the
 * cached frames change. Texts of causes are joined in when wrapping, so Text reads a single node,
 * while Is walks the chain comparing addresses.
 */
#include "pkg/errors/errors.h"

#include <boost/stacktrace.hpp>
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
    for (const auto& f : *impl->trace) {
      impl->resolved.push_back(Frame{f.name(), f.source_file(), static_cast<int>(f.source_line())});
    }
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
