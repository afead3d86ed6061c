// Error values: a text, an optional wrapped cause and an optional recorded call stack.
//
// A failure is a value. Operations return std::expected<T, errors::Error>, or an Error that
// is empty on success. An Error is cheap to copy (it shares its immutable contents), and two
// copies of one error are the same error for Is(). The type is [[nodiscard]], and so is every
// call in the tree that returns an expected value: a failure is handled or passed on, never
// dropped by accident.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace errors {

// One frame of a recorded call stack.
struct Frame {
  std::string function;  // demangled name, "" when it cannot be found
  std::string file;      // source path as the build recorded it, "" when unknown
  int line = 0;          // 0 when unknown
};

// Most frames a recorded stack keeps.
inline constexpr int kMaxStackFrames = 32;

class [[nodiscard]] Error {
 public:
  // The absent error: success.
  Error() = default;

  // True when an error is present.
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text, causes included ("context: cause"). Empty for the absent error.
  const std::string& Text() const;

  // The wrapped cause, or the absent error.
  Error Unwrap() const;

  // Whether this error or one of its causes is `target` itself (identity, not text).
  bool Is(const Error& target) const;

  // Whether this error value itself recorded a call stack when it was made. Causes are
  // not consulted: a wrapper without a stack of its own has none.
  bool HasStack() const;

  // The frames this error recorded, innermost (the maker's) first; empty when none.
  // Symbols are resolved on the first call.
  std::vector<Frame> Stack() const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Error New(std::string text);
  friend Error Wrap(Error cause, std::string_view context);
  friend Error WithStack(std::string text, int skip);
  friend Error WrapWithStack(Error cause, std::string_view context, int skip);

  std::shared_ptr<const Impl> impl_;
};

// A new error with `text` and no stack.
Error New(std::string text);

// `cause` with context: the text is "context: cause". No stack of its own. Wrapping the
// absent error gives the absent error.
Error Wrap(Error cause, std::string_view context);

// A new error with `text` that records the caller's stack (`skip` further frames dropped).
Error WithStack(std::string text, int skip = 0);

// Wrap(cause, context) that also records the caller's stack.
Error WrapWithStack(Error cause, std::string_view context, int skip = 0);

}  // namespace errors
