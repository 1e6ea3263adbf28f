#include "api/api.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "api/lifecycle.h"
#include "api/stop_signals.h"
#include "api/v1/mail/channel.h"
#include "api/v1/mail/handler.h"
#include "models/config.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace api {
namespace {

platform::http::ServerOptions ServingOptions(const models::HttpConfig& http) {
  platform::http::ServerOptions options;
  options.head_time = std::chrono::seconds(http.HeadSeconds);
  options.body_time = std::chrono::seconds(http.BodySeconds);
  return options;
}

}  // namespace

platform::Error InitHttpServer(std::int64_t port) {
  // First of all, before any thread starts: every thread inherits the block.
  StopSignals signals;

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
  const models::HttpConfig& http = *config->Http;
  std::string address = port > 0 ? fmt::format(":{}", port) : ":" + http.Port;

  // What other parts do at the moments of the service's life (lifecycle.h)
  // is added to `life` before listening.
  Lifecycle life;
  platform::http::Server server(router, ServingOptions(http));

  // Listening and serving.
  platform::log::Printf("listening {} ...\n", address);
  platform::Error error = server.Listen(address);
  if (error.ok()) {
    Lifecycle::Run(life.listening);

    // Drain on the first stop signal (on the signal thread): the listener
    // closes at once, then the log line and the draining hooks; a second
    // signal ends the process.
    const std::chrono::seconds drain_time(http.DrainSeconds);
    signals.Watch([&server, &life, drain_time](int signal) {
      server.Drain(drain_time);
      platform::log::Printf("http server stopping on {}: draining for up to {}s\n",
                            StopSignals::Name(signal), drain_time.count());
      Lifecycle::Run(life.draining);
    });
    error = server.Serve();
    signals.Unwatch();
  }

  // The end: after a drain, the signal's own default effect.
  if (int signal = signals.received(); signal != 0) {
    platform::log::Printf("http server stopped, requests still running: {}\n",
                          server.requests_in_progress());
    Lifecycle::Run(life.stopped);
    StopSignals::Die(signal);
  }
  platform::log::Println("http server fail:", error.text());
  Lifecycle::Run(life.stopped);
  return error;
}

}  // namespace api
