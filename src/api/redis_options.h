// The Redis client settings of a configuration key that names a server.
//
// The key's value is a URL (platform/redis/url.h); without a password in
// it, the REDIS_PASSWORD environment variable gives one, so that the
// configuration file need not hold it. The password goes to the server
// only: log lines name the server by Url::Display().
#ifndef MAILNOTIFY_API_REDIS_OPTIONS_H_
#define MAILNOTIFY_API_REDIS_OPTIONS_H_

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/redis/client.h"

namespace api {

// Fails with "KEY: redis url: WHY" for a URL that does not parse.
platform::Result<platform::redis::Options> RedisOptions(std::string_view key, const std::string& url,
                                                        platform::redis::Observer* observer);

}  // namespace api

#endif  // MAILNOTIFY_API_REDIS_OPTIONS_H_
