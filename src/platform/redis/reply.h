// A Redis reply as a plain value tree.
#ifndef MAILNOTIFY_PLATFORM_REDIS_REPLY_H_
#define MAILNOTIFY_PLATFORM_REDIS_REPLY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform::redis {

struct Reply {
  enum class Type { kNil, kString, kStatus, kError, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;             // kString, kStatus, kError
  std::int64_t integer = 0;    // kInteger
  std::vector<Reply> elements; // kArray

  bool is_error() const { return type == Type::kError; }
};

}  // namespace platform::redis

#endif  // MAILNOTIFY_PLATFORM_REDIS_REPLY_H_
