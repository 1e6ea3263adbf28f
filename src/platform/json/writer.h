// Encode: writes a record bound by Record<T> (record.h) as compact JSON.
//
// Keys come in declaration order and every key is always written; an absent
// optional record is null, a list is "[]" when empty (never null). There are
// no blanks or line breaks anywhere, none at the end.
//
// Strings are escaped byte by byte: " and \ with a backslash; line feed,
// carriage return and tab as \n \r \t; every other byte below 0x20 and each
// of < > & as \u00XX (lowercase hex); U+2028 and U+2029 as \u2028 and
// \u2029; each byte that does not begin a valid UTF-8 sequence as \ufffd.
// Everything else, "/" and DEL included, is written unchanged.
#ifndef MAILNOTIFY_PLATFORM_JSON_WRITER_H_
#define MAILNOTIFY_PLATFORM_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace platform::json {

template <typename T>
std::string Encode(const T& value);

// Appends `s` to `out` quoted and escaped as above.
void AppendString(std::string& out, std::string_view s);

namespace internal {

// A first guess of the encoded size, so the output is allocated about once.
inline std::size_t SizeHint(const std::string& s) { return s.size() + 2; }
inline std::size_t SizeHint(bool) { return 5; }
inline std::size_t SizeHint(std::uint32_t) { return 10; }
inline std::size_t SizeHint(std::uint64_t) { return 20; }
inline std::size_t SizeHint(const StringPairs& pairs) {
  std::size_t size = 2;
  for (const auto& [key, value] : pairs) size += key.size() + value.size() + 6;
  return size;
}
template <BoundRecord R>
std::size_t SizeHint(const R& value);
template <BoundRecord R>
std::size_t SizeHint(const std::optional<R>& value) {
  return value ? SizeHint(*value) : 4;
}
template <typename E>
std::size_t SizeHint(const std::vector<E>& list) {
  std::size_t size = 2 + list.size();
  for (const E& element : list) size += SizeHint(element);
  return size;
}
template <BoundRecord R>
std::size_t SizeHint(const OneOrMany<R>& value) {
  return SizeHint(value.items);
}
template <BoundRecord R>
std::size_t SizeHint(const R& value) {
  return std::apply(
      [&](const auto&... field) {
        return (std::size_t{2} + ... + (field.key.size() + 4 + SizeHint(value.*field.member)));
      },
      Record<R>::kFields);
}

inline void EncodeValue(std::string& out, const std::string& s) { AppendString(out, s); }
inline void EncodeValue(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// Exact overloads, so that an integer never converts to bool.
inline void EncodeValue(std::string& out, std::uint32_t n) { out.append(std::to_string(n)); }
inline void EncodeValue(std::string& out, std::uint64_t n) { out.append(std::to_string(n)); }
// An object, its keys in the pairs' order, duplicates kept: what the reader
// took in comes back out the same.
inline void EncodeValue(std::string& out, const StringPairs& pairs) {
  out.push_back('{');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(out, pairs[i].first);
    out.push_back(':');
    AppendString(out, pairs[i].second);
  }
  out.push_back('}');
}
template <BoundRecord R>
void EncodeValue(std::string& out, const R& value);
template <BoundRecord R>
void EncodeValue(std::string& out, const std::optional<R>& value) {
  if (value) {
    EncodeValue(out, *value);
  } else {
    out.append("null");
  }
}
template <typename E>
void EncodeValue(std::string& out, const std::vector<E>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    EncodeValue(out, list[i]);
  }
  out.push_back(']');
}
template <BoundRecord R>
void EncodeValue(std::string& out, const OneOrMany<R>& value) {
  EncodeValue(out, value.items);
}
template <BoundRecord R>
void EncodeValue(std::string& out, const R& value) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        ((out.append(first ? "\"" : ",\""), first = false, out.append(field.key), out.append("\":"),
          EncodeValue(out, value.*field.member)),
         ...);
      },
      Record<R>::kFields);
  out.push_back('}');
}

}  // namespace internal

template <typename T>
std::string Encode(const T& value) {
  std::string out;
  out.reserve(internal::SizeHint(value));
  internal::EncodeValue(out, value);
  return out;
}

}  // namespace platform::json

#endif  // MAILNOTIFY_PLATFORM_JSON_WRITER_H_
