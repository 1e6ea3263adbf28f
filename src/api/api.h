// InitHttpServer: starts the HTTP service and runs it to its end.
//
// Takes the stop signals (SIGTERM, SIGINT, SIGHUP; see stop_signals.h) before
// anything else, prepares the mail channel, registers
// "/notification/mail/send" (behind the callers' bearer token when
// http.requireToken is set), chooses the listening address (http.address, if
// any, then ":" and `port` when it is positive, else ":" and the configured
// http port text), logs "listening %s ...", opens the socket, and serves with
// the slow-client guard of http.headSeconds and http.bodySeconds. Once the
// socket is open and the listening hooks have run, it tells the service
// manager READY=1 (platform/systemd/notify.h); a socket that failed never is.
//
// The first stop signal drains the server (the listening socket closes at
// once, idle connections close, requests in progress run to their reply for
// at most http.drainSeconds), logged as "http server stopping on SIGTERM:
// draining for up to 30s" and told to the service manager as STOPPING=1,
// and, at its end, "http server stopped, requests still running: N"; then
// the process ends by that signal's default effect. A second signal ends it
// at once, by its own. The steps other parts hook into (the start and the
// end of a drain) are in lifecycle.h.
//
// With http.idempotency the route runs keyed requests at most once, the keys
// in memory or in Redis ("idempotency keys in redis://HOST:PORT/DB"); with
// mail.rate.redis the send rate is taken in Redis ("send rate in …"). A
// Redis URL that does not parse stops the start like a missing http
// section. The Redis clients close their connections once serving is over.
//
// Returns only when serving has failed, with the reason, logged as "http
// server fail: REASON"; a configuration without an http section ends it at
// once.
#ifndef MAILNOTIFY_API_API_H_
#define MAILNOTIFY_API_API_H_

#include <cstdint>

#include "platform/error.h"

namespace api {

platform::Error InitHttpServer(std::int64_t port);

}  // namespace api

#endif  // MAILNOTIFY_API_API_H_
