/*
 * Runs a script by its SHA-1 digest, so that the text itself travels only when the server answers
 * NOSCRIPT. The digest is computed once, when the Script is made. Eval sends EVALSHA and, after
 * that answer, SCRIPT LOAD and the same EVALSHA again, each as a Command of its own.
 */
#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>

#include "platform/http/hex.h"
#include "platform/redis/client.h"

namespace platform::redis {

Script::Script(std::string text) : text_(std::move(text)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text_.data(), text_.size(), digest, &size, EVP_sha1(), nullptr);
  sha1_ = platform::http::HexEncode(digest, size);
}

boost::asio::awaitable<Result<Reply>> Client::Eval(const Script& script,
                                                   std::vector<std::string> keys,
                                                   std::vector<std::string> args) {
  std::vector<std::string> command = {"EVALSHA", script.sha1(), std::to_string(keys.size())};
  for (std::string& k : keys) command.push_back(std::move(k));
  for (std::string& a : args) command.push_back(std::move(a));
  // A copy goes out here, because the retry after loading needs `command` whole.
  Result<Reply> reply = co_await Command(command);
  if (!reply.ok() || !reply->is_error() || !reply->str.starts_with("NOSCRIPT")) co_return reply;
  // The server has not seen the script since it started: load it once.
  std::vector<std::string> load = {"SCRIPT", "LOAD", script.text()};
  Result<Reply> loaded = co_await Command(std::move(load));
  if (!loaded.ok() || loaded->is_error()) co_return loaded;
  co_return co_await Command(std::move(command));
}

}  // namespace platform::redis
