// Error and Result: how failures travel between modules.
//
// An Error is either "no error" (default-constructed) or a failure carrying
// one text (several lines only where a peer's multi-line reply is quoted).
// A failure that is a peer's reply (an SMTP server refusing a step) also
// carries the reply's code, so that a caller can tell a refusal from a
// broken connection without reading the text.
// A failure to get an OAuth2 access token is no reply of the SMTP server
// it was meant for, so it carries no reply code (the token endpoint's HTTP
// status is not one); it carries its TokenFault instead, which tells the
// mail layer whether trying later may help.
// A Result<T> holds either a value or a failed Error. Nothing in the system
// throws across module boundaries; these values are returned instead.
#ifndef MAILNOTIFY_PLATFORM_ERROR_H_
#define MAILNOTIFY_PLATFORM_ERROR_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace platform {

enum class TokenFault {
  kNone,         // not a token failure
  kRefused,      // the endpoint refused the client or grant (a 4xx but 429): final
  kUnavailable,  // the endpoint answered without a token (5xx, 429, an odd reply): temporary
  kUnreachable,  // no answer: name lookup, connection, TLS, the time limit: temporary
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  // A failure that is the peer's reply with `code`.
  Error(int code, std::string text) : text_(std::move(text)), failed_(true), code_(code) {}
  // A failure to get a token.
  Error(TokenFault fault, std::string text) : text_(std::move(text)), failed_(true), token_(fault) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }
  // The code of the peer's reply this failure is; 0 when it is none.
  int reply_code() const { return code_; }
  TokenFault token_fault() const { return token_; }

  // The same failure with `prefix` put before its text ("tls dial error: ").
  Error Wrap(std::string_view prefix) const {
    if (!failed_) return Error();
    Error out(code_, std::string(prefix) + text_);
    out.token_ = token_;
    return out;
  }
  // The same failure as a token's, of `fault`.
  Error AsTokenFault(TokenFault fault) const {
    return failed_ ? Error(fault, text_) : Error();
  }

 private:
  std::string text_;
  bool failed_ = false;
  int code_ = 0;
  TokenFault token_ = TokenFault::kNone;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_.failed()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace platform

#endif  // MAILNOTIFY_PLATFORM_ERROR_H_
