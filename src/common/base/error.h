// Error values.
//
// Every operation that can fail returns a `common::Error` (or a
// `common::Result<T>`) beside its result instead of throwing across a package
// boundary. A default-constructed Error is "no error"; it renders as "<nil>" in
// log formats. Errors are plain values: copy them freely between threads.
//
// Both types are [[nodiscard]]: a returned error is either acted on or
// dropped on purpose with a cast to void and a comment saying why. Success is
// spelled `ok()` on both; neither converts to bool.
//
// A Result built from an Error that is ok is a programming error (the caller
// meant to give a value): it stops the process at once in debug builds and in
// test programs; elsewhere the result fails with the error "a Result was
// built from an ok Error", never with one that reads "<nil>".
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : has_(true), message_(std::move(message)) {}

  bool ok() const { return !has_; }
  // The error's message; empty for no error.
  const std::string& message() const { return message_; }
  // The %v form: the message, or "<nil>".
  std::string String() const { return has_ ? message_ : "<nil>"; }

  bool operator==(const Error& o) const { return has_ == o.has_ && message_ == o.message_; }

 private:
  bool has_ = false;
  std::string message_;
};

inline Error Errorf(std::string message) { return Error(std::move(message)); }

// The text of an errno value in the form every error line of the agent uses:
// lower case, without the number ("no such file or directory", "is a
// directory"). Thread-safe.
std::string ErrnoText(int err);

// The error of a failed system call on a path: "<op> <path>: <errno text>",
// e.g. "open log2/fatal.log: is a directory". With an empty path the form is
// "<op>: <errno text>".
Error ErrnoError(const std::string& op, const std::string& path, int err);

namespace detail {

#ifdef NDEBUG
inline constinit std::atomic<bool> fatalProgrammingErrors{false};
#else
inline constinit std::atomic<bool> fatalProgrammingErrors{true};
#endif

// The error a Result takes in place of an ok one, after stopping the process
// when programming errors are fatal. Inline, like the flag, so that every
// module built from these sources has it without linking this package.
[[gnu::cold]] inline Error OkErrorInResult() {
  static constexpr char kText[] = "a Result was built from an ok Error";
  if (fatalProgrammingErrors.load()) {
    std::fprintf(stderr, "programming error: %s\n", kText);
    std::abort();
  }
  return Error(kText);
}

}  // namespace detail

// Whether programming errors (see above) stop the process. The default is
// on in debug builds; every test program turns it on. Any thread may call it.
inline void SetFatalProgrammingErrors(bool on) { detail::fatalProgrammingErrors.store(on); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error err) : v_(err.ok() ? detail::OkErrorInResult() : std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The error; "no error" when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace common
