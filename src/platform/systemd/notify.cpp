#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

namespace platform::systemd {
namespace {

// sd_notify leaves NOTIFY_SOCKET in the environment (unset_environment 0):
// the variable is read again for STOPPING=1, and unsetting it would race
// with any thread reading the environment.
Error Notify(const char* state) {
  int rc = sd_notify(0, state);
  if (rc < 0) {
    // In lower case, as the system's texts in the other failure lines.
    std::string reason = std::system_category().message(-rc);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
      reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return Error("sd_notify " + std::string(state) + ": " + reason);
  }
  return Error();
}

}  // namespace

Error NotifyReady() { return Notify("READY=1"); }

Error NotifyStopping() { return Notify("STOPPING=1"); }

}  // namespace platform::systemd
