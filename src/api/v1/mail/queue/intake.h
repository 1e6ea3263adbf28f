// Intake: what the mail route needs to queue a request's mails instead of
// sending them: the store, the seal for passwords, and the limits.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_INTAKE_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_INTAKE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "api/v1/mail/queue/secret_box.h"
#include "api/v1/mail/queue/store.h"

namespace mail::queue {

struct Intake {
  std::shared_ptr<Store> store;
  std::shared_ptr<const SecretBox> box;
  bool always = false;  // every request is queued, not only those that ask
  std::uint64_t max_queued = 100000;
  std::int64_t max_schedule_ms = 2592000000;  // how far ahead sendAt may be
  std::function<void()> wake;  // a mail was stored; may be empty
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_INTAKE_H_
