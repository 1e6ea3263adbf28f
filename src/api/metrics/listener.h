// MetricsListener: the second listener, for the monitoring system and the
// load balancer, apart from the mail API's.
//
// A server of its own (its own router and one thread) answers
//   GET /metrics   the Prometheus text exposition of a Metrics object,
//                  "Content-Type: text/plain; version=0.0.4; charset=utf-8";
//   GET /healthz   200 "ok" while the service serves, 503 "draining" once
//                  SetDraining has been called;
// HEAD as GET without the body, any other method 405, any other path 404.
// Its own requests are not counted in the metrics.
#ifndef MAILNOTIFY_API_METRICS_LISTENER_H_
#define MAILNOTIFY_API_METRICS_LISTENER_H_

#include <atomic>
#include <string_view>
#include <thread>

#include "api/metrics/metrics.h"
#include "platform/error.h"
#include "platform/http/server.h"

namespace api {

class MetricsListener {
 public:
  // `metrics` must outlive the listener.
  explicit MetricsListener(const Metrics& metrics);
  ~MetricsListener();  // Stop
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Opens the socket: `address` as platform::http::Server::Listen takes it.
  platform::Error Listen(std::string_view address);
  // The port it listens on, once Listen has succeeded.
  unsigned short port() const { return server_.port(); }
  // Serves on a thread of its own until Stop; a failure of accepting for
  // good is logged as "metrics server fail: REASON".
  void Start();
  // From now on /healthz answers 503. Any thread may call it.
  void SetDraining() { draining_.store(true, std::memory_order_relaxed); }
  // Stops serving and waits for the thread; closes every connection.
  void Stop();

 private:
  const Metrics& metrics_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopping_{false};
  platform::http::Router router_;
  platform::http::Server server_;
  std::thread thread_;
};

}  // namespace api

#endif  // MAILNOTIFY_API_METRICS_LISTENER_H_
