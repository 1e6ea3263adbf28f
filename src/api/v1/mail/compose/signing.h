// SignedMessage: a composed message as it goes to the relay with its DKIM
// signatures.
//
// The signatures must cover exactly the bytes the relay stores, so the
// message first takes the form the SMTP client sends anyway
// (platform/smtp/data.h): a lone LF becomes CR LF and an unended last line
// is ended. Before it go the DKIM-Signature fields of the signer's keys that
// cover the domain of `fromAddress` (after its last "@"). A message no key
// covers comes back as it was. Made once per message: every session, retry
// and BDAT chunking then sends the same signed bytes. Fails only when the
// library cannot sign, with its "dkim: TEXT".
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_SIGNING_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_SIGNING_H_

#include <string>
#include <string_view>

#include "platform/dkim/signer.h"
#include "platform/error.h"

namespace mail {

platform::Result<std::string> SignedMessage(const platform::dkim::Signer& signer,
                                            std::string message, std::string_view fromAddress);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_SIGNING_H_
