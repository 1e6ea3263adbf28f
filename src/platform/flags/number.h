// ParseInt64: reads a signed 64-bit integer written in one of the notations
// a command line accepts.
//
// An optional "+" or "-", then one of: decimal digits; "0x"/"0X" and hex
// digits; "0o"/"0O" and octal digits; "0b"/"0B" and binary digits; "0" and
// octal digits. Single underscores may stand between two digits and between
// a base prefix and a digit, nowhere else. Anything else fails with
// "parse error"; a value outside [-2^63, 2^63-1] with "value out of range".
// When the digits overflow before a bad character is reached, the overflow
// is what is reported.
#ifndef MAILNOTIFY_PLATFORM_FLAGS_NUMBER_H_
#define MAILNOTIFY_PLATFORM_FLAGS_NUMBER_H_

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform::flags {

platform::Error ParseInt64(std::string_view text, std::int64_t& out);

}  // namespace platform::flags

#endif  // MAILNOTIFY_PLATFORM_FLAGS_NUMBER_H_
