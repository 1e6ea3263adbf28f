// The step operations of Client, apart from Auth (auth.cpp), and DataWriter.
#include "platform/smtp/client.h"

#include "platform/smtp/connection.h"

namespace platform::smtp {

namespace asio = boost::asio;

namespace {

// "EHLO <name>" or "HELO <name>"; a name that would end the line early
// fails the greeting before anything is sent.
Result<std::string> Greeting(std::string_view verb, const std::string& local_name) {
  const std::string_view name = local_name.empty() ? std::string_view("localhost") : local_name;
  // The name goes into the command line as it is, so it is checked first; both EHLO and HELO lines
  // pass through here.
  if (Error e = CheckLine(name); e.failed()) return e;
  return std::string(verb) + " " + std::string(name);
}

}  // namespace

Client::Client(std::unique_ptr<Connection> conn, std::string host, Limits limits,
               ClientOptions options)
    : conn_(std::move(conn)), host_(std::move(host)), limits_(limits), options_(std::move(options)) {}

// Moving a Client leaves its Connection at the same heap address, so a DataWriter's pointer to it
// survives the move.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<Result<Client>> Client::Open(boost::beast::tcp_stream conn, std::string host,
                                             Limits limits, ClientOptions options) {
  // `host` is copied twice: one copy goes to the connection, the other becomes host_, which is
  // compared with the credentials' host before a login.
  Client client(std::make_unique<Connection>(std::move(conn), host), host, limits,
                std::move(options));
  co_return co_await Greet(std::move(client));
}

asio::awaitable<Result<Client>> Client::Open(tls::Stream conn, std::string host, Limits limits,
                                             ClientOptions options) {
  Client client(std::make_unique<Connection>(std::move(conn), host), host, limits,
                std::move(options));
  co_return co_await Greet(std::move(client));
}

asio::awaitable<Result<Client>> Client::Open(boost::beast::tcp_stream conn, std::string host,
                                             Limits limits) {
  return Open(std::move(conn), std::move(host), limits, ClientOptions());
}

asio::awaitable<Result<Client>> Client::Open(tls::Stream conn, std::string host, Limits limits) {
  return Open(std::move(conn), std::move(host), limits, ClientOptions());
}

// In SMTP the server speaks first, so its 220 must be read before any command goes out. The caller
// gets a Client only after that.
asio::awaitable<Result<Client>> Client::Greet(Client client) {
  Result<Reply> greeting = co_await client.conn_->ReadReply("greeting", client.limits_.greeting);
  Error e = greeting.ok() ? Expect(*greeting, 220) : greeting.error();
  if (e.failed()) co_return e;  // the connection closes with `client`
  co_return std::move(client);
}

bool Client::tls() const { return conn_->secure(); }
bool Client::extended() const { return ext_.has_value(); }

void Client::Close() { conn_->Close(); }

asio::awaitable<Error> Client::Ehlo() {
  Result<std::string> line = Greeting("EHLO", options_.local_name);
  if (!line.ok()) co_return line.error();
  Result<Reply> r = co_await conn_->Command(*line, "EHLO", limits_.command);
  Error e = r.ok() ? Expect(*r, 250) : r.error();
  // Only a success replaces ext_; a failure leaves it alone, and Hello clears it before trying
  // HELO.
  if (e.ok()) ext_ = Extensions::Parse(r->text);
  co_return e;
}

// Greets once per session and is awaited first by the operations that need a greeted server. The
// outcome stays in hello_error_, so after a failed greeting each later call gets the same error
// without sending anything.
asio::awaitable<Error> Client::Hello() {
  if (!did_hello_) {
    did_hello_ = true;
    if (Error e = co_await Ehlo(); e.failed()) {
      // HELO brings no list of extensions, so with ext_ empty Offers answers false and MailLine
      // leaves out BODY=8BITMIME.
      ext_.reset();
      Result<std::string> line = Greeting("HELO", options_.local_name);
      if (!line.ok()) {
        hello_error_ = line.error();
        co_return hello_error_;
      }
      Result<Reply> r = co_await conn_->Command(*line, "HELO", limits_.command);
      hello_error_ = r.ok() ? Expect(*r, 250) : r.error();
    }
  }
  co_return hello_error_;
}

// Does not greet by itself: before Hello has run ext_ is empty and the answer is false. Extension
// is the variant that greets first.
bool Client::Offers(std::string_view extension) const { return ext_ && ext_->Find(extension).has_value(); }

std::string Client::MailLine(std::string_view from, bool smtputf8) const {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (Offers("8BITMIME")) line += " BODY=8BITMIME";
  // Follows the flag alone, unlike the line above, so whether the server offers SMTPUTF8 is for
  // the caller to find out.
  if (smtputf8) line += " SMTPUTF8";
  return line;
}

asio::awaitable<std::optional<std::string>> Client::Extension(std::string_view name) {
  // Copied before the await, so that the lookup does not depend on the caller's characters lasting
  // through the greeting.
  const std::string key(name);
  if (Error e = co_await Hello(); e.failed() || !ext_) co_return std::nullopt;
  co_return ext_->Find(key);
}

asio::awaitable<Error> Client::StartTLS() {
  if (Error e = co_await Hello(); e.failed()) co_return e;
  Result<Reply> r = co_await conn_->Command("STARTTLS", "STARTTLS", limits_.command);
  if (Error e = r.ok() ? Expect(*r, 220) : r.error(); e.failed()) co_return e;
  Error upgraded = co_await conn_->Upgrade(limits_.handshake, options_.sessions);
  if (upgraded.failed()) co_return upgraded;
  // The server may list other extensions under TLS, often AUTH among them, so it is asked again.
  // Ehlo is called directly because Hello would only return its remembered result.
  co_return co_await Ehlo();
}

asio::awaitable<Error> Client::Mail(std::string_view from) {
  if (Error e = CheckLine(from); e.failed()) co_return e;
  if (Error e = co_await Hello(); e.failed()) co_return e;
  // The line can be built only after Hello, because MailLine looks at the extensions the server
  // listed. The address was checked before it, so a bad one causes no traffic.
  const std::string line = MailLine(from);
  Result<Reply> r = co_await conn_->Command(line, "MAIL", limits_.mail);
  co_return r.ok() ? Expect(*r, 250) : r.error();
}

asio::awaitable<Error> Client::Rcpt(std::string_view to) {
  const std::string line = "RCPT TO:<" + std::string(to) + ">";
  if (Error e = CheckLine(to); e.failed()) co_return e;
  if (Error e = co_await Hello(); e.failed()) co_return e;
  Result<Reply> r = co_await conn_->Command(line, "RCPT", limits_.rcpt);
  co_return r.ok() ? Expect(*r, 25) : r.error();
}

asio::awaitable<Result<DataWriter>> Client::Data() {
  if (Error e = co_await Hello(); e.failed()) co_return e;
  Result<Reply> r = co_await conn_->Command("DATA", "DATA", limits_.data);
  if (Error e = r.ok() ? Expect(*r, 354) : r.error(); e.failed()) co_return e;
  // The writer borrows the connection, so this Client must outlive it. The server now reads
  // message text, and no other command may be sent until the writer's Close has had its reply.
  co_return DataWriter(conn_.get(), limits_);
}

asio::awaitable<Error> Client::Reset() {
  if (Error e = co_await Hello(); e.failed()) co_return e;
  Result<Reply> r = co_await conn_->Command("RSET", "RSET", limits_.command);
  co_return r.ok() ? Expect(*r, 250) : r.error();
}

asio::awaitable<Error> Client::Quit() {
  // On a session that has not greeted yet, this greets first. If the greeting fails, QUIT is
  // skipped, the connection is closed all the same and the greeting's error is returned.
  Error e = co_await Hello();
  if (e.ok()) {
    Result<Reply> r = co_await conn_->Command("QUIT", "QUIT", limits_.command);
    e = r.ok() ? Expect(*r, 221) : r.error();
  }
  conn_->Close();  // the session is over whatever the reply was
  co_return e;
}

// Sends the bytes in pieces of at most kDataBlock, each with its own data_block limit, so a long
// message is not held to one total time. Empty input sends nothing. The same encoder_ runs through
// all blocks and all calls until Close finishes it.
asio::awaitable<Error> DataWriter::Write(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::string_view block = bytes.substr(0, kDataBlock);
    bytes.remove_prefix(block.size());
    out.clear();
    encoder_.Encode(block, out);
    if (Error e = co_await conn_->Send(out, "message data", limits_.data_block); e.failed()) co_return e;
  }
  co_return Error();
}

// Sends what the encoder still has to add at the end, then waits for the server's verdict.
// Successful Writes only mean that bytes were sent; the 250 here is what says the message was
// accepted.
asio::awaitable<Error> DataWriter::Close() {
  std::string end;
  encoder_.Finish(end);
  Result<Reply> r = co_await conn_->Exchange(end, "end of data", limits_.end_of_data);
  co_return r.ok() ? Expect(*r, 250) : r.error();
}

}  // namespace platform::smtp
