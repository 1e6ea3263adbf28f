#include "api/metrics/listener.h"

#include <string>

#include "platform/log/log.h"

namespace api {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Both routes only read: GET and HEAD (which the server answers without the
// body) are served; anything else is told which are.
bool Readable(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.SetStatus(405);
  w.SetHeader("Allow", "GET, HEAD");
  w.SetHeader("Content-Type", kPlainText);
  w.Write("405 method not allowed\n");
  return false;
}

boost::asio::awaitable<void> ServeMetrics(platform::http::ResponseWriter& w,
                                          platform::http::Request& r, const Metrics& metrics) {
  if (!Readable(w, r)) co_return;
  w.SetHeader("Content-Type", kExpositionType);
  w.Write(metrics.Exposition());
}

boost::asio::awaitable<void> ServeHealth(platform::http::ResponseWriter& w,
                                         platform::http::Request& r,
                                         const std::atomic<bool>& draining) {
  if (!Readable(w, r)) co_return;
  w.SetHeader("Content-Type", kPlainText);
  if (draining.load(std::memory_order_relaxed)) {
    w.SetStatus(503);
    w.Write("draining");
  } else {
    w.Write("ok");
  }
}

platform::http::ServerOptions OneThread() {
  platform::http::ServerOptions options;
  options.threads = 1;  // a scrape now and then, and a health check
  return options;
}

}  // namespace

MetricsListener::MetricsListener(const Metrics& metrics)
    : metrics_(metrics), server_(router_, OneThread()) {
  // The handlers are plain functions that return the coroutine, so that no
  // coroutine frame refers to a lambda's captures.
  router_.Handle("/metrics", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    return ServeMetrics(w, r, metrics_);
  });
  router_.Handle("/healthz", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    return ServeHealth(w, r, draining_);
  });
}

MetricsListener::~MetricsListener() { Stop(); }

platform::Error MetricsListener::Listen(std::string_view address) { return server_.Listen(address); }

void MetricsListener::Start() {
  thread_ = std::thread([this] {
    platform::Error error = server_.Serve();
    if (!stopping_.load()) platform::log::Println("metrics server fail:", error.text());
  });
}

void MetricsListener::Stop() {
  stopping_.store(true);
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace api
