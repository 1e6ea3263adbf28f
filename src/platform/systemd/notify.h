// Telling the service manager (systemd) how the service's start and stop go.
//
// A unit of Type=notify waits for "READY=1" before it counts the service as
// started, and so before it starts the units that need it; "STOPPING=1"
// tells it a stop has begun, so that it does not mistake the drain for a
// hang. The manager asks for these by putting its socket's address into
// NOTIFY_SOCKET; without that variable every call does nothing and succeeds.
//
// The calls are safe from any thread, keep no state, and never block for
// long (one datagram on a local socket).
#ifndef MAILNOTIFY_PLATFORM_SYSTEMD_NOTIFY_H_
#define MAILNOTIFY_PLATFORM_SYSTEMD_NOTIFY_H_

#include "platform/error.h"

namespace platform::systemd {

// "READY=1": the service accepts connections. Call it only once the
// listening socket is open, never before.
Error NotifyReady();

// "STOPPING=1": the service has begun to stop (its drain).
Error NotifyStopping();

}  // namespace platform::systemd

#endif  // MAILNOTIFY_PLATFORM_SYSTEMD_NOTIFY_H_
