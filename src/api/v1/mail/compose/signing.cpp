/*
 * Encodes a message into the text the relay will store, signs that text for the sender's domain,
 * and returns the signature fields with the same text after them.
 */
#include "api/v1/mail/compose/signing.h"

#include <utility>

#include "platform/smtp/data.h"

namespace mail {

platform::Result<std::string> SignedMessage(const platform::dkim::Signer& signer,
                                            std::string message, std::string_view fromAddress) {
  std::size_t at = fromAddress.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view() : fromAddress.substr(at + 1);
  if (!signer.Covers(domain)) return message;

  // The chunk framing leaves dots alone, so this is the stored text.
  std::string stored;
  // Leaves room for one added CR per 64 bytes and a final CR LF: 6400 bytes reserve 6502.
  stored.reserve(message.size() + message.size() / 64 + 2);
  platform::smtp::DataEncoder encoder(platform::smtp::DataEncoder::Framing::kChunk);
  encoder.Encode(message, stored);
  encoder.Finish(stored);

  platform::Result<std::string> fields = signer.Sign(stored, domain);
  if (!fields.ok()) return fields.error();
  std::string out = std::move(fields).value();
  out.append(stored);
  return out;
}

}  // namespace mail
