#include "api/api.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "models/config.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace api {

platform::Error InitHttpServer(std::int64_t port) {
  std::shared_ptr<const models::GlobalConfig> config = models::Config();

  // The mail channel, made once from the configuration; the route's handler
  // holds it for as long as the route serves.
  std::shared_ptr<mail::Channel> channel = mail::NewChannel(config.get(), nullptr);
  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle("/notification/mail/send", mail::SendMailHandler(channel));

  // The http section is needed even when -p names the port: without it the
  // configuration is incomplete, and starting anyway would hide that.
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
