// Error values.
//
// Every stage of the tool reports failure by returning a value, never by
// throwing. An Error carries the text that ends up in a log line and,
// optionally, the error it wraps (its cause). Wrapping keeps the cause
// reachable: Wrap("parse failed: ", cause) has the text
// "parse failed: " + cause.text() and cause() points at the original.
//
// An error may also carry a Kind, so that a caller can ask whether some error
// in the chain is, say, a name-resolution failure without parsing texts.
//
// Status is "an error or none"; Result<T> is "a T or an error". Both say
// ok() when there is no error.

#ifndef VINDLE_BASE_ERROR_H_
#define VINDLE_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vindle {

class Error {
 public:
  // What a failure is, where a caller needs to tell failures apart.
  enum class Kind {
    kGeneric,
    kNameResolution,  // the host could not be resolved (any reason)
    kTemporary,       // a network failure worth trying again
    kDeadline,        // the deadline passed
  };

  explicit Error(std::string text, Kind kind = Kind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  // Returns an error whose text is prefix followed by cause's full text and
  // whose cause is `cause`. The new error has Kind kGeneric of its own.
  static Error Wrap(std::string_view prefix, Error cause);

  // The full text, causes included.
  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its chain of causes has `kind`.
  bool Is(Kind kind) const;

 private:
  std::string text_;
  Kind kind_ = Kind::kGeneric;
  std::shared_ptr<const Error> cause_;
};

// An error or none. ok() is true when there is none, as for Result.
//
//   Status s = cfg.ParseEnv();
//   if (!s.ok()) Log(s.error().text());
//
// A default Status is ok; an Error converts to a failed one.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error)
      : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }

  // Only when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// Either a value or an error. Small on purpose: ok(), value(), error().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  // Only when !ok().
  const Error& error() const { return std::get<1>(v_); }

  // The error as a Status: ok when ok().
  Status status() const {
    if (ok()) return Status();
    return error();
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vindle

#endif  // VINDLE_BASE_ERROR_H_
