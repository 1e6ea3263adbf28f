/*
 * Builds a Redis client's options from a URL, stopping at a parse error before the environment is
 * consulted.
 */
#include "api/redis_options.h"

#include <cstdlib>

namespace api {

platform::Result<platform::redis::Options> RedisOptions(std::string_view key, const std::string& url,
                                                        platform::redis::Observer* observer) {
  platform::Result<platform::redis::Url> parsed = platform::redis::ParseUrl(url);
  // The key in front tells the reader which setting holds the bad URL.
  if (!parsed.ok()) return parsed.error().Wrap(std::string(key) + ": ");
  platform::redis::Options options;
  options.url = std::move(parsed).value();
  if (const char* password = std::getenv("REDIS_PASSWORD"); password != nullptr) {
    options.password = password;
  }
  options.observer = observer;
  return options;
}

}  // namespace api
