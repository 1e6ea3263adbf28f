// The configuration records and the process-wide configuration store.
//
// The configuration file is one JSON object:
//   {"http": {"port": "8080", "token": ""},
//    "mail": {"enable": true,
//             "sender": [{"protocol": "", "name": "", "user": "",
//                         "password": "", "server": "", "token": ""}]}}
// Every key is optional; a missing or null section is an absent optional,
// a null element of "sender" an absent element. Keys match their fields
// exactly or, failing that, under Unicode simple case folding.
//
// InitConfig loads the file once at start and stores the record; Config hands
// out the stored record. A stored record is never modified, so a holder of
// the shared pointer may read it on any thread without a lock, for as long as
// it keeps the pointer, even if a later load replaces the stored one.
#ifndef MAILNOTIFY_MODELS_CONFIG_H_
#define MAILNOTIFY_MODELS_CONFIG_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json/record.h"

namespace models {

struct HttpConfig {
  std::string Port;
  std::string Token;
};

struct SenderConfig {
  std::string Protocol;
  std::string Name;
  std::string User;
  std::string Password;
  std::string Server;
  std::string Token;
};

struct MailConfig {
  bool Enable = false;
  std::vector<std::optional<SenderConfig>> Sender;
};

struct GlobalConfig {
  std::optional<HttpConfig> Http;
  std::optional<MailConfig> Mail;
};

// Loads the JSON file at `path` and, on success, stores the new record and
// logs "read config file: PATH successfully". On failure logs why (see the
// lines below), returns the error and leaves the store as it was:
//   empty path:         "use -c to specify configuration file", then as missing
//   missing:            "config file not found"; "stat PATH: no such file or directory"
//   unreadable/dir:     "read file PATH error ERR \n"; "open PATH: permission denied",
//                       "read PATH: is a directory"
//   not JSON/bad kind:  "parse config file: PATH fail: ERR"; the decode error
// Unicode white space around the JSON text is ignored.
platform::Error InitConfig(const std::string& path);

// The stored record, or nullptr before the first successful load.
std::shared_ptr<const GlobalConfig> Config();

}  // namespace models

template <>
struct platform::json::Record<models::HttpConfig> {
  static constexpr std::string_view kName = "HttpConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("port", &models::HttpConfig::Port),
                      platform::json::Field("token", &models::HttpConfig::Token));
};

template <>
struct platform::json::Record<models::SenderConfig> {
  static constexpr std::string_view kName = "SenderConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("protocol", &models::SenderConfig::Protocol),
                      platform::json::Field("name", &models::SenderConfig::Name),
                      platform::json::Field("user", &models::SenderConfig::User),
                      platform::json::Field("password", &models::SenderConfig::Password),
                      platform::json::Field("server", &models::SenderConfig::Server),
                      platform::json::Field("token", &models::SenderConfig::Token));
};

template <>
struct platform::json::Record<models::MailConfig> {
  static constexpr std::string_view kName = "MailConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("enable", &models::MailConfig::Enable),
                      platform::json::Field("sender", &models::MailConfig::Sender));
};

template <>
struct platform::json::Record<models::GlobalConfig> {
  static constexpr std::string_view kName = "GlobalConfig";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("http", &models::GlobalConfig::Http),
                      platform::json::Field("mail", &models::GlobalConfig::Mail));
};

#endif  // MAILNOTIFY_MODELS_CONFIG_H_
