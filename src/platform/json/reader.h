// Decode: reads a JSON text into a record bound by Record<T> (record.h).
//
// The text must be exactly one JSON value with JSON white space around it.
// The whole text is checked for syntax first; a syntax error fails the
// decode before anything is stored, with "unexpected end of JSON input" or
// "invalid character C CONTEXT" (see scanner.h). Then the value is bound:
//
// - An object key binds to the field whose key is identical, failing that to
//   the first field, in declaration order, whose key equals it under case
//   folding (ASCII letters without regard to case; U+212A counts as k and
//   U+017F as s). Keys are compared with their escapes resolved. Keys that
//   bind to no field are skipped with their values. A later duplicate wins.
// - null leaves a string, bool or record unchanged, resets an optional
//   record, empties a list. A top-level null leaves `out` unchanged.
// - An object for std::optional<R> is decoded into a fresh R; an array for a
//   list replaces its elements (a null element is a default element).
// - An object for StringPairs replaces its pairs; a null member is left
//   out, a member of another kind is a mismatch under the field's name (of
//   type string) and is left out too.
// - Strings have their escapes resolved; surrogate pairs give one
//   character; lone surrogate halves and each byte that does not begin a
//   valid UTF-8 sequence give U+FFFD.
// - A number binds to an unsigned integer field (std::uint32_t,
//   std::uint64_t) when it is written as plain decimal digits and fits;
//   a fraction, an exponent, a sign or a value out of range fails the
//   decode with "json: cannot unmarshal number 1.5 into field R.KEY of type
//   uint32" and leaves the field unchanged. Numbers bind to nothing else.
// - A value of the wrong kind is skipped and
//   decoding goes on; the first one is returned as
//   "json: cannot unmarshal KIND into field RECORD.KEY of type TYPE", or
//   "json: cannot unmarshal KIND into value of type TYPE" at the top level.
//   TYPE is "string", "bool", "uint32", "uint64", a record's kName (also for an optional record)
//   or "[]" and the element's TYPE.
//
// Neither pass recurses on the depth of the input: only record nesting,
// which the types fix, costs call stack.
#ifndef MAILNOTIFY_PLATFORM_JSON_READER_H_
#define MAILNOTIFY_PLATFORM_JSON_READER_H_

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/decoder.h"
#include "platform/json/record.h"
#include "platform/json/scanner.h"

namespace platform::json {

template <typename T>
Error Decode(std::string_view text, T& out, const DecodeOptions& options = {});

namespace internal {

// Where a value sits: the enclosing record's kName and the field's key, or
// an empty record name for the top-level value.
struct Where {
  std::string_view record;
  std::string_view key;
};

template <typename T>
struct TypeNameOf;
template <>
struct TypeNameOf<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeNameOf<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeNameOf<std::uint32_t> {
  static std::string Get() { return "uint32"; }
};
template <>
struct TypeNameOf<std::uint64_t> {
  static std::string Get() { return "uint64"; }
};
template <BoundRecord R>
struct TypeNameOf<R> {
  static std::string Get() { return std::string(Record<R>::kName); }
};
template <BoundRecord R>
struct TypeNameOf<std::optional<R>> {
  static std::string Get() { return std::string(Record<R>::kName); }
};
template <>
struct TypeNameOf<StringPairs> {
  static std::string Get() { return "map[string]string"; }
};
template <typename E>
struct TypeNameOf<std::vector<E>> {
  static std::string Get() { return "[]" + TypeNameOf<E>::Get(); }
};
template <BoundRecord R>
struct TypeNameOf<OneOrMany<R>> {
  static std::string Get() { return "[]" + TypeNameOf<R>::Get(); }
};

template <typename T>
void Mismatch(Decoder& d, Kind found, const Where& where) {
  d.Mismatch(found, where.record, where.key, TypeNameOf<T>::Get());
}

template <BoundRecord R>
void DecodeObject(Decoder& d, R& out);

inline void DecodeValue(Decoder& d, std::string& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kString: d.ReadString(out); break;
    case Kind::kNull: d.SkipValue(); break;
    default: Mismatch<std::string>(d, kind, where);
  }
}

inline void DecodeValue(Decoder& d, bool& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kBool: out = d.ReadBool(); break;
    case Kind::kNull: d.SkipValue(); break;
    default: Mismatch<bool>(d, kind, where);
  }
}

template <typename U>
  requires std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>
void DecodeValue(Decoder& d, U& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kNumber: {
      std::string_view literal = d.ReadNumber();
      U value = 0;
      auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      // from_chars takes no sign, so a negative fails here too; a fraction
      // or an exponent leaves bytes after the digits.
      if (ec != std::errc() || end != literal.data() + literal.size()) {
        d.BadNumber(literal, where.record, where.key, TypeNameOf<U>::Get());
      } else {
        out = value;
      }
      break;
    }
    case Kind::kNull: d.SkipValue(); break;
    default: Mismatch<U>(d, kind, where);
  }
}

template <BoundRecord R>
void DecodeValue(Decoder& d, R& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kObject: DecodeObject(d, out); break;
    case Kind::kNull: d.SkipValue(); break;
    default: Mismatch<R>(d, kind, where);
  }
}

template <BoundRecord R>
void DecodeValue(Decoder& d, std::optional<R>& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kObject: DecodeObject(d, out.emplace()); break;
    case Kind::kNull: d.SkipValue(), out.reset(); break;
    default: Mismatch<std::optional<R>>(d, kind, where);
  }
}

// A value that is not a string is reported under the object's own field
// and skipped; the others are kept.
inline void DecodeValue(Decoder& d, StringPairs& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kObject: {
      out.clear();
      d.EnterObject();
      std::string_view key;
      while (d.NextKey(key)) {
        std::string name(key);
        if (Kind value = d.Peek(); value != Kind::kString) {
          if (value == Kind::kNull) {
            d.SkipValue();
          } else {
            Mismatch<std::string>(d, value, where);
          }
          continue;
        }
        d.ReadString(out.emplace_back(std::move(name), std::string()).second);
      }
      break;
    }
    case Kind::kNull: d.SkipValue(), out.clear(); break;
    default: Mismatch<StringPairs>(d, kind, where);
  }
}

template <typename E>
void DecodeValue(Decoder& d, std::vector<E>& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kArray:
      out.clear();
      d.EnterArray();
      while (d.NextElement()) DecodeValue(d, out.emplace_back(), where);
      break;
    case Kind::kNull: d.SkipValue(), out.clear(); break;
    default: Mismatch<std::vector<E>>(d, kind, where);
  }
}

template <BoundRecord R>
void DecodeValue(Decoder& d, OneOrMany<R>& out, const Where& where) {
  switch (Kind kind = d.Peek()) {
    case Kind::kObject:
      out.items.clear();
      DecodeObject(d, out.items.emplace_back());
      break;
    case Kind::kArray:
    case Kind::kNull: DecodeValue(d, out.items, where); break;
    default: Mismatch<OneOrMany<R>>(d, kind, where);
  }
}

template <BoundRecord R>
inline constexpr auto kKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
    Record<R>::kFields);

template <BoundRecord R, std::size_t... I>
void DecodeField(Decoder& d, R& out, std::size_t index, std::index_sequence<I...>) {
  constexpr auto& fields = Record<R>::kFields;
  (void)((index == I
              ? (DecodeValue(d, out.*(std::get<I>(fields).member),
                             Where{Record<R>::kName, std::get<I>(fields).key}),
                 true)
              : false) ||
         ...);
}

template <BoundRecord R>
void DecodeObject(Decoder& d, R& out) {
  constexpr auto& keys = kKeys<R>;
  d.EnterObject();
  std::string_view key;
  while (d.NextKey(key)) {
    int index = Decoder::MatchKey(key, keys.data(), keys.size());
    if (index < 0) {
      d.SkipValue();
      continue;
    }
    std::size_t begin = d.pos();
    DecodeField(d, out, static_cast<std::size_t>(index), std::make_index_sequence<keys.size()>());
    if (d.options().on_field) d.options().on_field(Record<R>::kName, keys[index], begin, d.pos());
  }
}

}  // namespace internal

template <typename T>
Error Decode(std::string_view text, T& out, const DecodeOptions& options) {
  if (Error error = internal::Validate(text); error.failed()) return error;
  internal::Decoder decoder(text, options);
  internal::DecodeValue(decoder, out, internal::Where{});
  return decoder.TakeError();
}

}  // namespace platform::json

#endif  // MAILNOTIFY_PLATFORM_JSON_READER_H_
