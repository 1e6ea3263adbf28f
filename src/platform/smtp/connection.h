// Inside the SMTP module: the connection under a Client.
//
// Sends command lines and raw bytes, reads replies line by line, and
// upgrades itself to TLS in place. Every operation runs within the time
// limit it is given; its failure text names the step and the server's host.
// After a failed read, write or handshake the connection is closed, and
// every later operation returns that first failure: so a HELO tried after
// an EHLO that timed out reports the timeout.
#ifndef MAILNOTIFY_PLATFORM_SMTP_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_SMTP_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/smtp/reply.h"
#include "platform/tls/client.h"

namespace platform::smtp {

// A command argument must not hold CR or LF, which would end its line
// early and smuggle in a command of the sender's choosing:
// "smtp: A line must not contain CR or LF".
Error CheckLine(std::string_view text);

// Message bytes are encoded and sent in blocks of this size, each within
// the data_block limit.
inline constexpr std::size_t kDataBlock = 64 * 1024;

class Connection {
 public:
  // A plain connection; TLS state is made only if it is upgraded.
  Connection(boost::beast::tcp_stream stream, std::string host);
  // A connection whose handshake is done already (implicit TLS).
  Connection(tls::Stream stream, std::string host);

  bool secure() const { return secure_; }
  // The connection has failed or been closed; nothing more can be sent.
  bool broken() const { return broken_.failed(); }
  // Nothing has arrived that was not asked for: no bytes read ahead and
  // none waiting, no end of stream, no socket error. Looks without
  // waiting. A server about to drop an idle session often says so first
  // (421) or has closed already, which this sees before a command is sent.
  bool Quiet();

  // Sends `line` and CR LF, then reads the reply; `step` ("MAIL") names it
  // in failure texts.
  boost::asio::awaitable<Result<Reply>> Command(std::string_view line, std::string_view step,
                                                tls::Duration limit);
  // Sends `bytes` as they are, then reads the reply.
  boost::asio::awaitable<Result<Reply>> Exchange(std::string_view bytes, std::string_view step,
                                                 tls::Duration limit);
  boost::asio::awaitable<Result<Reply>> ReadReply(std::string_view step, tls::Duration limit);
  boost::asio::awaitable<Error> Send(std::string_view bytes, std::string_view step, tls::Duration limit);

  // Throws away whatever was read ahead on the plain connection, so no
  // reply injected before the handshake is ever taken as the server's
  // (RFC 3207), then runs the TLS handshake for the host.
  boost::asio::awaitable<Error> Upgrade(tls::Duration limit);
  // The same, resuming a TLS session from `sessions` (nullptr: none) and
  // keeping the new ones there (tls::Handshake).
  boost::asio::awaitable<Error> Upgrade(tls::Duration limit, tls::SessionCache* sessions);

  // Closes the socket; later operations fail with
  // "smtp: connection to <host> closed".
  void Close();

 private:
  boost::asio::awaitable<Result<Reply>> Read(std::string_view step);
  boost::asio::awaitable<Error> Write(std::string_view bytes, std::string_view step);
  // The error of a failed read or write, which also ends the connection.
  Error Failure(const boost::system::error_code& ec, bool reading, std::string_view step);
  Error Break(Error e);
  // The TCP layer, which carries the time limits, wherever it is now.
  boost::beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : tcp_; }

  // A session over plain TCP never pays for TLS: an SSL object, its BIO
  // pair and the stream's buffers come to some 70 KB, made on upgrade only.
  boost::beast::tcp_stream tcp_;    // moved into tls_ on upgrade
  std::optional<tls::Stream> tls_;  // from the upgrade or the start on
  bool secure_;                     // the handshake is done
  std::string host_;
  std::string in_;  // bytes read and not yet taken
  // Set once the connection has failed or been closed; every later
  // operation returns it instead of touching the socket.
  Error broken_;
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_CONNECTION_H_
