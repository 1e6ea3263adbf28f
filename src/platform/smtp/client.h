// The SMTP client: step operations over an open connection, one mail's
// transaction as one call, and the one-shot SendMail.
//
// A Client is made by Open over a connected TCP or TLS connection; it reads
// the server's greeting (220). The first step that needs it greets the
// server once: "EHLO <local name>", and "HELO <local name>" when EHLO fails
// for any reason (after HELO the server offers no extensions); the local
// name is ClientOptions::local_name, "localhost" by default. A failed
// greeting is remembered and returned by every later step that needs it, so
// Mail then returns the HELO error.
//
// Each step sends its command line and reads the reply within its time
// limit (Limits). A refused step fails with the reply as "%03d %s" (code,
// blank, the reply's text, LF-joined for a multi-line reply); a wait that
// runs out fails with a text naming the step and the host. Nothing throws;
// a failed step leaves the connection in an unknown state, so the caller
// should Close. A password never appears in an error text.
//
// One Client belongs to one task; it is not for concurrent use.
#ifndef MAILNOTIFY_PLATFORM_SMTP_CLIENT_H_
#define MAILNOTIFY_PLATFORM_SMTP_CLIENT_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/smtp/auth.h"
#include "platform/smtp/data.h"
#include "platform/smtp/extensions.h"
#include "platform/smtp/reply.h"
#include "platform/tls/client.h"

namespace platform::smtp {

// How long each wait may last. The defaults are those of RFC 5321
// section 4.5.3.2; the STARTTLS handshake uses `handshake`.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds(30);    // resolution and TCP connect
  Duration handshake = std::chrono::seconds(30);  // TLS handshake
  Duration greeting = std::chrono::minutes(5);    // the 220 greeting
  Duration command = std::chrono::minutes(5);     // EHLO, HELO, STARTTLS, AUTH, "*", QUIT
  Duration mail = std::chrono::minutes(5);
  Duration rcpt = std::chrono::minutes(5);
  Duration data = std::chrono::minutes(2);         // the DATA command's 354
  Duration data_block = std::chrono::minutes(3);   // each block of message bytes
  Duration end_of_data = std::chrono::minutes(10); // the reply after "."
};

class Connection;  // the line-oriented transport under a Client

// The steps of one mail's transaction, in the order they happen.
enum class Step { kNone, kMail, kRcpt, kData, kMessage, kEndOfData };

// What became of one mail's transaction (Client::Send).
struct Transaction {
  Error error;              // the first failure, as the step itself reports it
  Step step = Step::kNone;  // the step that failed; kNone on success
  std::string rcpt;         // for kRcpt: the recipient that was refused
  // The end of the message was sent (its last byte written: the end of
  // data line, or the last byte of BDAT LAST), so the relay may hold the
  // mail even when its reply never came: such a mail must never be sent
  // again. False when that write failed or never happened.
  bool end_sent = false;
  // The server's reply to the end of data, on success: its text usually
  // carries the relay's queue id.
  Reply reply;
  // The session ended under the transaction: the connection failed, the
  // server answered 421 (closing the channel), or the client closed it
  // because nothing else could abort the transaction (see Send; `code()` then
  // holds the server's refusal). Otherwise the session can carry another
  // mail (after Reset when the transaction failed).
  bool session_lost = false;
  // Only in a Window: the relay ended the session (421, or closed it) in
  // answer to an earlier transaction of the same window, so by the order of
  // replies it took nothing of this one, even when its end was sent. It
  // may go again on another session.
  bool not_taken = false;

  bool ok() const { return error.ok(); }
  // The code of the reply that refused the mail (the failing step's, or the
  // HELO's when greeting failed), so a refusal by the server can be told
  // from a failure to talk to it; 0 when no reply refused it (success, a
  // broken connection, a time limit, an unreadable reply, a CR or LF).
  int code() const { return error.reply_code(); }
};

// Runs just before the end of a mail's message is sent (Client::Send): a
// failure stops the mail there, its end never sent.
using BeforeEnd = std::function<boost::asio::awaitable<Error>()>;

// Writes the message after a successful DATA, through the data stage: lone
// LF sent as CR LF, a leading "." of a line doubled. Valid while its Client
// lives; the Client must not be used for anything else until Close.
class DataWriter {
 public:
  // Sends `bytes` (any part of the message) in large blocks.
  boost::asio::awaitable<Error> Write(std::string_view bytes);
  // Ends the last line if needed, sends ".", reads the reply. The result is
  // that reply's outcome (250 required); the caller may examine or ignore it.
  boost::asio::awaitable<Error> Close();

 private:
  friend class Client;
  DataWriter(Connection* conn, const Limits& limits) : conn_(conn), limits_(limits) {}
  Connection* conn_;
  Limits limits_;
  DataEncoder encoder_;
};

// How the client presents itself, and which extensions Send may use. The
// defaults are the plain exchange: one command, then its reply.
struct ClientOptions {
  std::string local_name = "localhost";  // the name in EHLO and HELO; "" also means "localhost"
  AuthMechanism mechanism = AuthMechanism::kPlain;
  // Send writes MAIL, the RCPTs and DATA in one flight when the server
  // offers PIPELINING (RFC 2920).
  bool pipelining = false;
  // Send carries the message in one "BDAT <n> LAST" when the server offers
  // CHUNKING (RFC 3030), instead of DATA and the dot-ended data stage.
  bool chunking = false;
  // Send refuses, before MAIL, a message larger than the limit the server
  // announces with SIZE (RFC 1870; a limit of 0 or none is no limit):
  // "message of N bytes exceeds the server's limit of M bytes", step kNone.
  bool size_limit = false;
  // Send gives MAIL the SMTPUTF8 parameter (RFC 6531) when the sender or a
  // recipient holds a byte of 0x80 or more and the server offers it, and
  // refuses such an envelope before MAIL when the server does not:
  // "smtp: the server does not offer SMTPUTF8, which the address ADDR
  // needs", step kNone. Off: such addresses go out as they are.
  bool smtputf8 = false;
  // TLS sessions that STARTTLS resumes and keeps, per server name and port
  // (nullptr: a full handshake every time). Not owned; it must outlive the
  // Client.
  tls::SessionCache* sessions = nullptr;
};

class Client {
 public:
  // Reads the greeting over a plain connection (`conn`) or one that is TLS
  // from its first byte. `host` is the server's name as the caller knows it:
  // the name PLAIN compares with the credentials' host and the name the
  // certificate is checked against on STARTTLS. On failure the connection
  // is closed.
  // (No default argument for `options`: GCC 12 destroys a defaulted
  // coroutine argument with a destructor twice.)
  static boost::asio::awaitable<Result<Client>> Open(boost::beast::tcp_stream conn,
                                                     std::string host, Limits limits,
                                                     ClientOptions options);
  static boost::asio::awaitable<Result<Client>> Open(tls::Stream conn, std::string host,
                                                     Limits limits = {});
  static boost::asio::awaitable<Result<Client>> Open(tls::Stream conn, std::string host,
                                                     Limits limits, ClientOptions options);
  static boost::asio::awaitable<Result<Client>> Open(boost::beast::tcp_stream conn,
                                                     std::string host, Limits limits = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();  // closes the connection

  // Greets the server (EHLO, else HELO), once; later calls return the
  // first outcome.
  boost::asio::awaitable<Error> Hello();

  // Whether the server offers the extension `name` (looked up in upper
  // case), and its parameters. Greets first; no when greeting failed or
  // the server was greeted with HELO.
  boost::asio::awaitable<std::optional<std::string>> Extension(std::string_view name);

  // "STARTTLS" (220), then the TLS handshake for the host given to Open,
  // then EHLO again (no HELO fallback) and its extension list from then on.
  // Bytes the server sent after its 220 on the plain connection are
  // discarded, never read as replies (RFC 3207).
  boost::asio::awaitable<Error> StartTLS();

  // Authentication with the mechanism of ClientOptions::mechanism (kAuto:
  // PLAIN when the server's AUTH entry lists it, else LOGIN when listed,
  // else PLAIN). Whatever the mechanism, it fails with "unencrypted
  // connection" when not under TLS and the host is not "localhost",
  // "127.0.0.1" or "::1", and with "wrong host name" when the host differs
  // from auth.host; QUIT is sent and the connection closed after these,
  // before anything of the credentials has left.
  //
  // PLAIN sends "AUTH PLAIN <base64>": 235 succeeds; 334 fails with the
  // challenge's decoding error or "unexpected server challenge"; another
  // code fails with the reply.
  //
  // LOGIN sends "AUTH LOGIN", then the user name and then the password,
  // each Base64-encoded on a line of its own after a 334 whose text
  // decodes (what it says is not checked); 235 after the password
  // succeeds. A challenge that does not decode fails with the decoding
  // error, a 334 after the password with "unexpected server challenge",
  // any other code with the reply.
  //
  // After a failed reply "*" then QUIT are sent and the connection closed;
  // a failure to send a line or read its reply returns at once.
  boost::asio::awaitable<Error> Auth(const PlainAuth& auth);

  // Whether the server's AUTH entry lists `mechanism` (given in upper case,
  // listed in any).
  // Greets first; no when greeting failed, after HELO or without AUTH.
  boost::asio::awaitable<bool> OffersAuth(std::string_view mechanism);

  // The refusal Auth gives before anything of the credentials for `host`
  // leaves: "unencrypted connection" or "wrong host name"; none when they
  // may be sent. Sends nothing; valid after Hello.
  Error CheckCredentialsHost(std::string_view host) const;

  // XOAUTH2: "AUTH XOAUTH2 <base64>" with the initial response
  // "user=" USER "\x01auth=Bearer " TOKEN "\x01\x01"; 235 succeeds. On the
  // server's error challenge (334) an empty line ends the exchange and the
  // reply to it is the outcome; any other code fails with the reply. The
  // checks of Auth come first (with QUIT and the close after them); after a
  // refusal the session stays open, so the caller may sign in again, with
  // another token, or Quit. Whether the server lists XOAUTH2 is the
  // caller's to check (OffersAuth).
  boost::asio::awaitable<Error> AuthXOAuth2(const BearerAuth& auth);

  // "MAIL FROM:<from>", with " BODY=8BITMIME" when offered; 250.
  // "smtp: A line must not contain CR or LF" before anything is sent.
  boost::asio::awaitable<Error> Mail(std::string_view from);

  // "RCPT TO:<to>"; any 25x. The same CR/LF rule as Mail.
  boost::asio::awaitable<Error> Rcpt(std::string_view to);

  // "DATA"; 354. The writer sends the message.
  boost::asio::awaitable<Result<DataWriter>> Data();

  // One mail over a greeted (and, if need be, authenticated) session:
  // MAIL FROM, one RCPT per recipient, DATA, the message and its end, each
  // reported as Mail, Rcpt, Data, DataWriter::Write and Close report it.
  // The first failure is the one reported, and the mail is then sent to
  // nobody. After a failure the caller sends Reset or, when session_lost,
  // drops the session. Send decides nothing about retrying.
  //
  // With ClientOptions::pipelining and PIPELINING offered, every CR/LF
  // check is made before anything is sent; then MAIL, the RCPTs and DATA
  // go out in one flight (a flight holds at most 100 commands, so the
  // replies of a long recipient list cannot fill both directions at once)
  // and their replies are read in order, every one of them, so a refused
  // step leaves the session in step for Reset (a flight after a refusal is
  // not sent; a reply that cannot be read closes the connection, since the
  // later ones could no longer be matched). When DATA was answered 354
  // although an earlier step was refused, the server waits for the
  // message: the connection is closed (session_lost) rather than letting a
  // "." deliver an empty mail to the recipients it accepted.
  //
  // With ClientOptions::chunking and CHUNKING offered, the message goes in
  // place of DATA as "BDAT <n> LAST" and n bytes: line ends as in the data
  // stage, the last line ended, no dot doubling and no "." line. Its reply
  // is that of the end of data (kEndOfData, 250; "end of data" in texts).
  // Pipelined too, BDAT joins the flight of MAIL and RCPT only when it
  // cannot deliver to a part of the recipients (at most one recipient) and
  // nothing has arrived unasked on the session (such as a 421 before an
  // idle close); otherwise it goes out after every RCPT was accepted. Once
  // BDAT went out whole, end_sent is true, even when MAIL or RCPT in the
  // same flight was refused: step and code then tell what the server did.
  //
  // `before_end`, when not null, runs before the write that carries the
  // end of the message (for BDAT in the flight of MAIL and RCPT, before
  // that flight); when it fails, the connection is closed (session_lost)
  // and the transaction fails with its error at the message step.
  boost::asio::awaitable<Transaction> Send(std::string_view from,
                                           const std::vector<std::string>& to,
                                           std::string_view message,
                                           const BeforeEnd* before_end = nullptr);

  // "RSET"; 250. Ends a failed transaction so the session can carry another.
  boost::asio::awaitable<Error> Reset();

  // "QUIT"; 221; then the connection is closed.
  boost::asio::awaitable<Error> Quit();

  // Closes the connection at once; later steps fail.
  void Close();

  const std::string& host() const { return host_; }
  bool tls() const;       // the connection is under TLS
  bool extended() const;  // greeted with EHLO: the server has an extension list

 private:
  friend class Window;
  Client(std::unique_ptr<Connection> conn, std::string host, Limits limits,
         ClientOptions options);
  static boost::asio::awaitable<Result<Client>> Greet(Client client);
  boost::asio::awaitable<Error> Ehlo();
  bool Offers(std::string_view extension) const;  // in the current extension list
  std::string MailLine(std::string_view from, bool smtputf8 = false) const;
  // The refusal of a message of `size` bytes under the server's SIZE limit
  // (ClientOptions::size_limit), before anything is sent.
  Error SizeRefusal(std::size_t size) const;
  // The mechanisms of Auth after the checks; each ends as Auth says.
  boost::asio::awaitable<Error> AuthPlain(const PlainAuth& auth);
  boost::asio::awaitable<Error> AuthLogin(const PlainAuth& auth);
  boost::asio::awaitable<Error> Abandon(Error failure);  // "*", QUIT, close

  std::unique_ptr<Connection> conn_;
  std::string host_;
  Limits limits_;
  ClientOptions options_;
  bool did_hello_ = false;
  Error hello_error_;
  std::optional<Extensions> ext_;  // none after HELO or before greeting
};

// The one-shot send: connects to `addr` ("host:port", "[v6]:port"), greets,
// upgrades with STARTTLS when offered, authenticates with PLAIN when `auth`
// is given and the server was greeted with EHLO ("smtp: server doesn't
// support AUTH" when it lists no AUTH), then MAIL, one RCPT per recipient,
// DATA, the message, QUIT. The first failure ends the send and is returned;
// once the end of data is accepted the mail counts as sent, whatever QUIT
// then gets. The connection is closed on every way out. The host of `addr` without
// brackets is the host PLAIN checks. `from` and every recipient are checked
// for CR and LF before connecting.
boost::asio::awaitable<Error> SendMail(std::string addr, const PlainAuth* auth, std::string from,
                                       std::vector<std::string> to, std::string message,
                                       Limits limits = {});

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_CLIENT_H_
