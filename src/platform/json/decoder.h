// Decoder: the cursor of the binding pass over a text already validated.
//
// Reader's templates walk records and call these operations for the values
// themselves. Because the scanner has accepted the whole text first, nothing
// here checks syntax again; each operation starts at the first byte of the
// value it names (white space skipped) and leaves the cursor just past it.
// Skipping a value loops over its bytes and never recurses on its depth.
#ifndef MAILNOTIFY_PLATFORM_JSON_DECODER_H_
#define MAILNOTIFY_PLATFORM_JSON_DECODER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

struct DecodeOptions {
  // Called for each value bound to a record field, once that value has been
  // decoded: the record's kName, the field's key as declared, and the byte
  // range [begin, end) of the raw value in the text. Values nested in a
  // field's value are reported before it. Lets a caller find the raw text of
  // chosen fields (to blank them in a log line) without a second parser.
  std::function<void(std::string_view record, std::string_view key, std::size_t begin,
                     std::size_t end)>
      on_field;
};

namespace internal {

enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };

// The JSON kind's name in kind errors ("string", "number", "bool", ...).
std::string_view KindName(Kind kind);

class Decoder {
 public:
  Decoder(std::string_view text, const DecodeOptions& options) : text_(text), options_(options) {}

  // Skips white space; the kind of the value that starts there.
  Kind Peek();

  // Replaces `out` with the string value's decoded text.
  void ReadString(std::string& out);
  bool ReadBool();
  // The number literal as written ("12", "-0.5e1").
  std::string_view ReadNumber();
  void SkipValue();

  // Consumes the "{" of an object. Then each NextKey() returns false after
  // consuming the closing "}", or sets `key` (escapes resolved; valid until
  // the next call) and leaves the cursor at the member's value.
  void EnterObject() { ++pos_; }
  bool NextKey(std::string_view& key);

  // Consumes the "[" of an array. Then each NextElement() returns false after
  // consuming the closing "]", or leaves the cursor at the next element.
  void EnterArray() { ++pos_; }
  bool NextElement();

  // The index of the field that `key` binds to among `keys`, or -1: the first
  // identical key, else the first key equal to it under case folding.
  static int MatchKey(std::string_view key, const std::string_view* keys, std::size_t count);

  // Records a value of the wrong kind (the first one is kept) and skips it.
  // An empty `record` means the top-level value.
  void Mismatch(Kind found, std::string_view record, std::string_view key,
                const std::string& type);
  // Records a number, already read, that does not fit its integer field:
  // "json: cannot unmarshal number 1.5 into field R.KEY of type uint32".
  void BadNumber(std::string_view literal, std::string_view record, std::string_view key,
                 const std::string& type);

  std::size_t pos() const { return pos_; }
  const DecodeOptions& options() const { return options_; }
  Error TakeError() { return std::move(error_); }

 private:
  void SkipSpace();

  std::string_view text_;
  std::size_t pos_ = 0;
  const DecodeOptions& options_;
  std::string key_;  // a key that needed decoding
  Error error_;
};

}  // namespace internal
}  // namespace platform::json

#endif  // MAILNOTIFY_PLATFORM_JSON_DECODER_H_
