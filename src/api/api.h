// InitHttpServer: starts the HTTP service and runs it to its end.
//
// Takes the stop signals (SIGTERM, SIGINT, SIGHUP; see stop_signals.h) before
// anything else, prepares the mail channel, registers
// "/notification/mail/send", chooses the listening address (":" and `port`
// when it is positive, else ":" and the configured http port text), logs
// "listening %s ...", and serves with the slow-client guard of
// http.headSeconds and http.bodySeconds.
//
// The first stop signal drains the server (the listening socket closes at
// once, idle connections close, requests in progress run to their reply for
// at most http.drainSeconds), logged as "http server stopping on SIGTERM:
// draining for up to 30s" and, at its end, "http server stopped, requests
// still running: N"; then the process ends by that signal's default effect.
// A second signal ends it at once, by its own. The steps other parts hook
// into (readiness, the start and the end of a drain) are in lifecycle.h.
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
