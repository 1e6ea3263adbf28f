// Inside the SMTP module: what Client::Send and Window share about the
// commands of a transaction and how their failures are reported.
#ifndef MAILNOTIFY_PLATFORM_SMTP_STEPS_H_
#define MAILNOTIFY_PLATFORM_SMTP_STEPS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/smtp/client.h"
#include "platform/tls/client.h"

namespace platform::smtp {

// Commands per flight. Each reply is read only after the whole flight was
// written; a bound on the flight keeps the replies waiting meanwhile far
// below what the socket buffers of both sides hold, so a server that
// stops reading until its replies are taken cannot stall the exchange.
inline constexpr std::size_t kFlightCommands = 100;

// The server answered "closing the channel": nothing more will come.
inline constexpr int kClosing = 421;

// A command, the reply it needs, and how a refusal is reported.
struct Command {
  std::string bytes;  // the line with CR LF
  std::string_view name;
  Step step;
  int want;
  tls::Duration limit;
  const std::string* rcpt = nullptr;
};

// Records the transaction's failure at `step` (`rcpt`: the refused one).
void Refuse(Transaction& t, Step step, Error error, const std::string* rcpt);

std::string BdatLine(std::size_t size);

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_STEPS_H_
