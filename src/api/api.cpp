#include "api/api.h"

#include <fmt/format.h>

#include <string>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "models/config.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace api {

platform::Error InitHttpServer(std::int64_t port) {
  mail::InitSmtpMail();
  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle("/notification/mail/send", mail::SendMailHandler);

  // The http section is needed even when -p names the port: without it the
  // configuration is incomplete, and starting anyway would hide that.
  std::shared_ptr<const models::GlobalConfig> config = models::Config();
  if (!config || !config->Http) {
    platform::Error error("configuration has no http section");
    platform::log::Println("init http server fail:", error.text());
    return error;
  }
  std::string address = port > 0 ? fmt::format(":{}", port) : ":" + config->Http->Port;

  platform::log::Printf("listening {} ...\n", address);
  platform::Error error = platform::http::ListenAndServe(address, router);
  platform::log::Println("http server fail:", error.text());
  return error;
}

}  // namespace api
