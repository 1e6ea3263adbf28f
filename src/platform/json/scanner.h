// Validate: the syntax check run over a whole text before anything of it is
// decoded.
//
// Accepts exactly one JSON value (RFC 8259) with JSON white space (space,
// tab, line feed, carriage return) around it. The scan keeps its own stack of
// open containers, so deep input costs memory for a bit per level and never
// the call stack; more than 10,000 levels fail with "exceeded max depth".
// Failures are "unexpected end of JSON input" or
// "invalid character C CONTEXT" for the first byte that cannot stand where it
// stands.
#ifndef MAILNOTIFY_PLATFORM_JSON_SCANNER_H_
#define MAILNOTIFY_PLATFORM_JSON_SCANNER_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json::internal {

inline constexpr std::size_t kMaxDepth = 10000;

Error Validate(std::string_view text);

// The byte `c` as syntax errors show it: in single quotes, escaped as a double-quoted
// string literal would show the code point of the same value.
std::string QuoteChar(unsigned char c);

}  // namespace platform::json::internal

#endif  // MAILNOTIFY_PLATFORM_JSON_SCANNER_H_
