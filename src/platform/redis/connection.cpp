/*
 * Speaks the Redis protocol over one connection: hiredis formats commands and parses replies in
 * memory, while Asio moves the bytes. Open dials, puts the stream the URL asks for behind
 * Transport, and logs in through the same Call that later commands use. Call writes one command,
 * then feeds the reader until a reply is complete. The connection counts as broken for the length
 * of a call and recovers only with a whole reply, so a timeout or a half-read answer rules out its
 * reuse.
 */
#include "platform/redis/connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "platform/tls/client.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;

// Makes a deep copy, nested arrays included, so the caller can free the hiredis reply right away.
// Types without a case of their own become nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = Reply::Type::kString; break;
    case REDIS_REPLY_STATUS: out.type = Reply::Type::kStatus; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::kError; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::kInteger; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::kArray; break;
    default: out.type = Reply::Type::kNil; break;
  }
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
      r->type == REDIS_REPLY_ERROR) {
    // The length is passed along because a Redis string may contain zero bytes.
    out.str.assign(r->str, r->len);
  }
  if (r->type == REDIS_REPLY_INTEGER) out.integer = r->integer;
  if (r->type == REDIS_REPLY_ARRAY) {
    out.elements.reserve(r->elements);
    for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
  }
  return out;
}

// The stream that carries the deadline.
beast::tcp_stream& Layer(beast::tcp_stream& s) { return s; }
// The timer sits in the TCP stream below TLS; set there, it bounds the encrypted reads and writes
// too.
beast::tcp_stream& Layer(tls::Stream& s) { return s.next_layer(); }
UnixStream& Layer(UnixStream& s) { return s; }

}  // namespace

// The byte stream under the protocol: TCP, TLS or a local socket. The
// deadline set by Expire bounds every operation until the next Expire.
struct Connection::Transport {
  virtual ~Transport() = default;
  virtual void Expire(Duration limit) = 0;
  virtual asio::awaitable<boost::system::error_code> Write(std::string_view data) = 0;
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(char* data,
                                                                                     std::size_t size) = 0;
  virtual int NativeHandle() = 0;
};

namespace {

// Gives the three stream types one implementation, so that Call need not know which it has; Layer
// settles where they differ.
template <typename Stream>
struct StreamTransport final : Connection::Transport {
  explicit StreamTransport(Stream s) : stream(std::move(s)) {}
  void Expire(Connection::Duration limit) override { Layer(stream).expires_after(limit); }
  asio::awaitable<boost::system::error_code> Write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      char* data, std::size_t size) override {
    // Returns as soon as some bytes have come, which may be a part of a reply; putting the parts
    // together is left to the reader in Call.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(data, size),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return std::make_pair(ec, n);
  }
  int NativeHandle() override { return Layer(stream).socket().native_handle(); }
  Stream stream;
};

// "AUTH [user] password" and "SELECT db" as a new connection's first calls;
// their error replies fail the dial.
asio::awaitable<Error> LogIn(Connection& connection, const Url& url, const std::string& password,
                             Connection::Duration limit) {
  // The URL's password wins over the configured one; with neither, no AUTH is sent.
  const std::string& secret = url.password.empty() ? password : url.password;
  if (!secret.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    // Without a user, AUTH takes the password alone and Redis logs in its default user.
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(secret);
    Result<Reply> reply = co_await connection.Call(auth, limit);
    if (!reply.ok()) co_return reply.error();
    // The reply names no password: "WRONGPASS invalid username-password pair".
    if (reply->is_error()) co_return Error("AUTH: " + reply->str);
  }
  // A new connection starts in database 0, so that one needs no round trip.
  if (url.db != 0) {
    std::vector<std::string> select = {"SELECT", std::to_string(url.db)};
    Result<Reply> reply = co_await connection.Call(select, limit);
    if (!reply.ok()) co_return reply.error();
    if (reply->is_error()) co_return Error("SELECT: " + reply->str);
  }
  co_return Error();
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), reader_(redisReaderCreate()) {}

// No bytes are due between calls, so "would block" is the one good answer. A result of 0 means the
// server closed the connection, and 1 means data nobody asked for; MSG_PEEK leaves that byte
// unread.
bool Connection::Stale() const {
  if (broken_) return true;
  char byte;
  ssize_t n = ::recv(transport_->NativeHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

Connection::~Connection() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(const Url& url,
                                                                     const std::string& password,
                                                                     Duration limit) {
  // Later steps get what the earlier ones left: of 2000 ms, 300 for dialling and 500 for the TLS
  // handshake leave 1200 to pass to LogIn.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<Transport> transport;
  if (url.kind == Url::Kind::kUnix) {
    UnixStream stream(co_await asio::this_coro::executor);
    stream.expires_after(limit);
    auto [ec] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(url.path),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(fmt::format("dial unix {}: {}", url.path, tls::ErrorText(ec)));
    transport = std::make_unique<StreamTransport<UnixStream>>(std::move(stream));
  } else {
    Result<beast::tcp_stream> tcp = co_await tls::DialTCP(url.Address(), limit);
    if (!tcp.ok()) co_return tcp.error();
    if (url.kind == Url::Kind::kTls) {
      tls::Stream stream(std::move(tcp).value(), tls::ClientContext());
      Error handshake = co_await tls::Handshake(stream, url.host, deadline - std::chrono::steady_clock::now());
      if (handshake.failed()) co_return handshake;
      transport = std::make_unique<StreamTransport<tls::Stream>>(std::move(stream));
    } else {
      transport = std::make_unique<StreamTransport<beast::tcp_stream>>(std::move(tcp).value());
    }
  }
  // From here on the Connection owns the stream, so a failed login closes it on return.
  std::unique_ptr<Connection> connection(new Connection(std::move(transport)));
  if (connection->reader_ == nullptr) co_return Error("out of memory");
  Error login = co_await LogIn(*connection, url, password, deadline - std::chrono::steady_clock::now());
  if (login.failed()) co_return login;
  co_return std::move(connection);
}

asio::awaitable<Result<Reply>> Connection::Call(const std::vector<std::string>& args, Duration limit) {
  if (broken_) co_return Error("connection broken");
  // The failure exits below leave this set; the next call would otherwise read the rest of this
  // reply as its own.
  broken_ = true;  // until the reply has been read whole
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  // Pointers with lengths let an argument hold spaces or zero bytes. They point into the caller's
  // strings and are used up before the first wait.
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  // GET k becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", 20 bytes.
  int size = redisFormatCommandArgv(&command, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (size < 0 || command == nullptr) co_return Error("cannot format the command");
  // The copy lets hiredis' buffer be freed before anything can fail or suspend, and it stays alive
  // in the coroutine while Write works on it.
  std::string wire(command, static_cast<std::size_t>(size));
  redisFreeCommand(command);

  // Set once for the write and all reads, so a server that trickles its reply cannot stretch the
  // limit.
  transport_->Expire(limit);
  boost::system::error_code ec = co_await transport_->Write(wire);
  if (ec) co_return Error(tls::ErrorText(ec));
  char buffer[16384];
  // Asks the reader first and reads from the socket when it has no whole reply yet. A reply of
  // 40000 bytes needs at least three rounds with this 16384-byte buffer.
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      co_return Error(fmt::format("protocol error: {}", reader_->errstr));
    }
    // A null pointer means "incomplete"; a nil reply from Redis is an object of its own and ends
    // the loop here.
    if (raw != nullptr) {
      Reply reply = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      // An error reply gets here as well: it was read whole, so the connection stays usable.
      broken_ = false;
      co_return reply;
    }
    auto [read_error, n] = co_await transport_->ReadSome(buffer, sizeof buffer);
    if (read_error) {
      co_return Error(read_error == asio::error::eof ? "connection closed by the server"
                                                     : tls::ErrorText(read_error));
    }
    // The reader copies the bytes, which frees the buffer for the next round.
    if (redisReaderFeed(reader_, buffer, n) != REDIS_OK) co_return Error("out of memory");
  }
}

}  // namespace platform::redis
