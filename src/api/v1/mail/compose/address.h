// verifyMailAddress: the recipient test of the mail-send route.
//
// An address passes when some stretch of it looks like a mail address:
// word characters with "-", "+" or "." between runs of them, "@", then word
// characters with "-" or "." between runs, a ".", and more of the same. A
// word character is an ASCII letter, an ASCII digit or "_"; nothing else
// counts as one, however it is encoded. The search is not anchored, so
// text around the address (a display name, angle brackets, blanks, quotes)
// does not matter. Matching takes time linear in the length of `address`.
// Safe to call from any thread.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_ADDRESS_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_ADDRESS_H_

#include <string_view>

namespace mail {

bool verifyMailAddress(std::string_view address);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_ADDRESS_H_
