// Refusal: a reply of the mail route's shape with a status and a message
// and no outputs, as every refusal of the route and its status route reads.
#ifndef MAILNOTIFY_API_V1_MAIL_REFUSAL_H_
#define MAILNOTIFY_API_V1_MAIL_REFUSAL_H_

#include <string>
#include <utility>

#include "models/mail.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"

namespace mail {

inline void Refuse(platform::http::ResponseWriter& w, int status, std::string message) {
  models::MailResultObj result;
  result.ResultCode = "1";
  result.ResultMessage = std::move(message);
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json");
  w.Write(platform::json::Encode(result));
}

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_REFUSAL_H_
