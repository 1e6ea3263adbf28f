// InitHttpServer: starts the HTTP service.
//
// Prepares the mail channel, registers "/notification/mail/send" (behind the
// callers' bearer token when http.requireToken is set), chooses the listening
// address (http.address, if any, then ":" and `port` when it is positive,
// else ":" and the configured http port text), logs "listening %s ...",
// opens the socket, tells the service manager READY=1 once it is open, and
// serves. Returns only when serving has ended, with the reason; a
// configuration without an http section ends it at once.
#ifndef MAILNOTIFY_API_API_H_
#define MAILNOTIFY_API_API_H_

#include <cstdint>

#include "platform/error.h"

namespace api {

platform::Error InitHttpServer(std::int64_t port);

}  // namespace api

#endif  // MAILNOTIFY_API_API_H_
