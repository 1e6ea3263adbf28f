#include "api/api.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/metrics/listener.h"
#include "api/metrics/metrics.h"
#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "models/config.h"
#include "platform/http/listen_address.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace api {
namespace {

// The mail route's handler, telling `metrics` (when not null) of each mail.
platform::http::Handler MailRoute(Metrics* metrics) {
  return [metrics](platform::http::ResponseWriter& w, platform::http::Request& r) {
    return mail::SendMailHandler(w, r, metrics);
  };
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

  // The metrics exist only with their listener: without the section the
  // server and the mail route run exactly as they would without metrics.
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsListener> monitoring;
  if (config->Metrics) metrics = std::make_unique<Metrics>(MN_VERSION);

  platform::http::Router& router = platform::http::DefaultRouter();
  router.Handle("/notification/mail/send", MailRoute(metrics.get()));
  std::string address = port > 0 ? fmt::format(":{}", port) : ":" + config->Http->Port;

  platform::log::Printf("listening {} ...\n", address);
  platform::http::ServerOptions options;
  options.observer = metrics.get();
  platform::http::Server server(router, options);
  platform::Error error = server.Listen(address);
  if (error.ok() && metrics) {
    const models::MetricsConfig& section = *config->Metrics;
    std::string metrics_address = platform::http::JoinHostPort(
        section.Address.empty() ? config->Http->Address : section.Address, section.Port);
    platform::log::Printf("metrics listening {} ...\n", metrics_address);
    monitoring = std::make_unique<MetricsListener>(*metrics);
    if (platform::Error failed = monitoring->Listen(metrics_address); failed.failed()) {
      platform::log::Println("metrics server fail:", failed.text());
      return failed;
    }
    monitoring->Start();
  }
  if (error.ok()) error = server.Serve();
  platform::log::Println("http server fail:", error.text());
  return error;
}

}  // namespace api
