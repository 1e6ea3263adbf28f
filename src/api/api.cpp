#include "api/api.h"

#include <string>

#include "api/bearer_token.h"
#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "models/config.h"
#include "models/mail.h"
#include "platform/http/listen_address.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/systemd/notify.h"

namespace api {
namespace {

// The mail route's handler, behind the callers' token when one is required.
// A refused caller gets the route's own reply shape, so that a client reads
// the refusal as it reads any other failure.
platform::http::Handler MailRoute(const models::HttpConfig& http) {
  if (!http.RequireToken) return mail::SendMailHandler;
  models::MailResultObj refusal;
  refusal.ResultCode = "1";
  refusal.ResultMessage = "unauthorized";
  return RequireBearerToken(http.Token, platform::json::Encode(refusal), mail::SendMailHandler);
}

}  // namespace

platform::Error InitHttpServer(std::int64_t port) {
  mail::InitSmtpMail();

  // The http section is needed even when -p names the port: without it the
  // configuration is incomplete, and starting anyway would hide that.
  std::shared_ptr<const models::GlobalConfig> config = models::Config();
  if (!config || !config->Http) {
    platform::Error error("configuration has no http section");
    platform::log::Println("init http server fail:", error.text());
    return error;
  }
  const models::HttpConfig& http = *config->Http;
  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle("/notification/mail/send", MailRoute(http));

  std::string address = platform::http::JoinHostPort(
      http.Address, port > 0 ? std::to_string(port) : http.Port);
  platform::log::Printf("listening {} ...\n", address);
  platform::http::Server server(router);
  platform::Error error = server.Listen(address);
  if (error.ok()) {
    // Only now: a supervisor that starts the units needing this one, or a
    // load balancer's check, must never see a port that failed as ready.
    if (platform::Error notified = platform::systemd::NotifyReady(); notified.failed()) {
      platform::log::Println("systemd notify fail:", notified.text());
    }
    error = server.Serve();
  }
  platform::log::Println("http server fail:", error.text());
  return error;
}

}  // namespace api
