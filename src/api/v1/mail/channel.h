// The mail channel: whether mail may be sent at all, and the default sender.
//
// InitSmtpMail fixes these values once from the stored configuration, on the
// main thread, before the HTTP listener opens. Afterwards they are only read,
// by request tasks on any thread, without a lock: the write-once-before-
// serving order is what makes that safe.
#ifndef MAILNOTIFY_API_V1_MAIL_CHANNEL_H_
#define MAILNOTIFY_API_V1_MAIL_CHANNEL_H_

#include <optional>
#include <string>

#include "platform/smtp/auth.h"

namespace mail {

extern bool mailEnable;
extern std::string defaultSenderName;
extern std::optional<platform::smtp::PlainAuth> defaultAuth;
extern std::string defaultServer;
extern std::string defaultUser;

// Logs "init smtp mail done", or "init smtp mail fail,please check config
// file!" when the channel stays off (disabled, no sender, no mail section,
// or a null first sender).
void InitSmtpMail();

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_CHANNEL_H_
