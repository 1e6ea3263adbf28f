// Lifecycle: the moments of the service's life after start that other parts
// hook into (readiness and stopping notices to a supervisor, a second
// listener such as the metrics one).
//
// InitHttpServer owns one Lifecycle and runs its hooks in this order, each
// list once, in the order the hooks were added:
//
//   listening  the main listening socket is open and about to serve.
//              Main thread, before the first connection is accepted.
//   draining   a stop signal came (SIGTERM, SIGINT or SIGHUP): the main
//              server has already closed its listening socket and is
//              draining (Server::Drain, for at most http.drainSeconds);
//              the "stopping on" line has been logged. On the signal
//              thread, while the main server still serves the requests in
//              progress; a hook must return soon (a second signal during a
//              hook ends the process at once all the same).
//   stopped    serving is over and its last line logged: the drain has
//              ended ("http server stopped, ..."), or the main server failed
//              or could not open its socket ("http server fail: ..."). Main
//              thread; stop and join other servers here. Then the process
//              ends: by the signal after a drain, else InitHttpServer
//              returns the failure.
//
// A hook added to `stopped` runs whenever the Lifecycle reaches its end, so
// it must cope with a start that never reached `listening`.
#ifndef MAILNOTIFY_API_LIFECYCLE_H_
#define MAILNOTIFY_API_LIFECYCLE_H_

#include <functional>
#include <vector>

namespace api {

struct Lifecycle {
  using Hook = std::function<void()>;

  std::vector<Hook> listening;
  std::vector<Hook> draining;
  std::vector<Hook> stopped;

  static void Run(const std::vector<Hook>& hooks) {
    for (const Hook& hook : hooks) hook();
  }
};

}  // namespace api

#endif  // MAILNOTIFY_API_LIFECYCLE_H_
