// Record<T>: how a record type is bound to a JSON object.
//
// A record type is made readable and writable as JSON by specialising
// Record<T> with its name and its field table:
//
//   template <> struct platform::json::Record<models::HttpConfig> {
//     static constexpr std::string_view kName = "HttpConfig";
//     static constexpr auto kFields = std::make_tuple(
//         platform::json::Field("port", &models::HttpConfig::Port),
//         platform::json::Field("token", &models::HttpConfig::Token));
//   };
//
// kName names the record in decoding errors. Field keys are ASCII and need
// no escapes: the writer puts them out as they are. The table's order is the
// order in which the writer puts the keys and in which the reader tries
// case-folded matches.
//
// Member types that can be bound: std::string, bool, std::uint32_t,
// std::uint64_t, another record R,
// std::optional<R>, std::vector<E> of any of these, OneOrMany<R>, and
// StringPairs: an object of string values, as (key, value) pairs in the
// text's order, duplicates kept (written back the same way).
#ifndef MAILNOTIFY_PLATFORM_JSON_RECORD_H_
#define MAILNOTIFY_PLATFORM_JSON_RECORD_H_

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::json {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Specialised once for every record type; left undefined otherwise.
template <typename T>
struct Record;

// One entry of a field table: the JSON key and the member it binds.
template <typename C, typename M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return FieldDef<C, M>{key, member};
}

// True for the types that have a Record<T> specialisation.
template <typename T>
concept BoundRecord = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

// A list of records that a file may also write as its one record alone:
// an object reads as a list of that record, an array as the list. It is
// written as an array.
template <typename R>
struct OneOrMany {
  std::vector<R> items;
};

}  // namespace platform::json

#endif  // MAILNOTIFY_PLATFORM_JSON_RECORD_H_
