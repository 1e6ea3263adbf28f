/*
 * Moves SMTP lines and replies over one socket, plain or TLS. The public operations set a deadline
 * on the TCP layer, run the private Read or Write, then clear the deadline. Bytes that arrive
 * beyond the current reply stay in in_ for the next one, so replies to several commands sent
 * together come out in order. An I/O error passes through Failure and Break, which record it in
 * broken_ and close the socket; Read, Write and Upgrade check broken_ before doing anything else.
 */
#include "platform/smtp/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::smtp {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kReadChunk = 4096;
}

Error CheckLine(std::string_view text) {
  // A lone CR or a lone LF is refused as well as the pair; empty text passes.
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return Error("smtp: A line must not contain CR or LF");
  return Error();
}

Connection::Connection(boost::beast::tcp_stream stream, std::string host)
    : tcp_(std::move(stream)), secure_(false), host_(std::move(host)) {}

// tcp_ is declared before tls_, so the executor is taken from the stream before it is moved away.
// This tcp_ never carries traffic; it only fills the member.
Connection::Connection(tls::Stream stream, std::string host)
    : tcp_(stream.get_executor()), tls_(std::move(stream)), secure_(true), host_(std::move(host)) {}

asio::awaitable<Result<Reply>> Connection::Command(std::string_view line, std::string_view step,
                                                   tls::Duration limit) {
  // Line and ending go out in one write. The string must outlive the exchange, which only views
  // it, hence the co_await here instead of handing the awaitable back.
  std::string bytes;
  bytes.reserve(line.size() + 2);
  bytes.append(line).append("\r\n");
  co_return co_await Exchange(bytes, step, limit);
}

asio::awaitable<Result<Reply>> Connection::Exchange(std::string_view bytes, std::string_view step,
                                                    tls::Duration limit) {
  Tcp().expires_after(limit);  // one limit for the command and its reply
  Error sent = co_await Write(bytes, step);
  if (sent.failed()) {
    // A deadline left armed could expire while the connection is idle and make the next operation
    // time out at once.
    Tcp().expires_never();
    co_return sent;
  }
  Result<Reply> reply = co_await Read(step);
  Tcp().expires_never();
  co_return reply;
}

asio::awaitable<Result<Reply>> Connection::ReadReply(std::string_view step, tls::Duration limit) {
  Tcp().expires_after(limit);
  Result<Reply> reply = co_await Read(step);
  Tcp().expires_never();
  co_return reply;
}

// Leaves the reply unread; the caller collects it later with ReadReply, one call per reply.
asio::awaitable<Error> Connection::Send(std::string_view bytes, std::string_view step,
                                        tls::Duration limit) {
  Tcp().expires_after(limit);
  Error e = co_await Write(bytes, step);
  Tcp().expires_never();
  co_return e;
}

asio::awaitable<Error> Connection::Upgrade(tls::Duration limit) {
  return Upgrade(limit, nullptr);
}

asio::awaitable<Error> Connection::Upgrade(tls::Duration limit, tls::SessionCache* sessions) {
  if (broken_.failed()) co_return broken_;
  if (tls_) co_return Break(Error("smtp: connection to " + host_ + " already uses TLS"));
  in_.clear();  // nothing read before the handshake may count as a reply
  // From here Tcp() resolves to the layer inside tls_, so the handshake's failure path closes the
  // right socket.
  tls_.emplace(std::move(tcp_), tls::ClientContext());
  Error e = co_await tls::Handshake(*tls_, host_, sessions, limit);
  if (e.failed()) co_return Break(e);
  // Set only after the handshake succeeded, since Read and Write choose their stream by it.
  secure_ = true;
  co_return e;
}

bool Connection::Quiet() {
  if (broken_.failed() || !in_.empty()) return false;
  if (tls_) {
    // Records taken in by TLS but not yet read, in the SSL object or in
    // the buffer it reads from.
    SSL* ssl = tls_->native_handle();
    if (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
  }
  char byte;
  // Peeking leaves a waiting byte in place for a later read. A result of 1 means data, 0 means end
  // of stream; only "would block" counts as quiet.
  const ssize_t n = ::recv(Tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::Close() {
  // An earlier failure is kept, so later operations still report the original cause.
  if (broken_.ok()) broken_ = Error("smtp: connection to " + host_ + " closed");
  boost::system::error_code ignored;
  Tcp().socket().close(ignored);
}

Error Connection::Break(Error e) {
  broken_ = e;
  boost::system::error_code ignored;
  Tcp().socket().close(ignored);
  return e;
}

asio::awaitable<Result<Reply>> Connection::Read(std::string_view step) {
  if (broken_.failed()) co_return broken_;
  ReplyBuilder builder;
  std::size_t scanned = 0;  // bytes of in_ known to hold no LF
  for (;;) {
    // Resumes where the last search stopped. With "250 O" buffered, scanned becomes 5; when
    // "K\r\n" arrives, the LF is found at index 7, the line is "250 OK" and 8 bytes are erased.
    std::size_t eol = in_.find('\n', scanned);
    if (eol != std::string::npos) {
      std::string_view line(in_.data(), eol);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The builder must take the line before the erase, because the view points into in_.
      const bool done = builder.Add(line);
      in_.erase(0, eol + 1);
      scanned = 0;
      if (done) co_return builder.result();
      continue;
    }
    scanned = in_.size();
    in_.resize(scanned + kReadChunk);
    auto buffer = asio::buffer(in_.data() + scanned, kReadChunk);
    std::tuple<boost::system::error_code, std::size_t> got;
    if (secure_) {
      got = co_await tls_->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    } else {
      got = co_await tcp_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    }
    auto [ec, n] = got;
    // Drops the unfilled part of the chunk, also on error, so in_ holds only received bytes.
    in_.resize(scanned + n);
    if (ec) co_return Failure(ec, true, step);
  }
}

asio::awaitable<Error> Connection::Write(std::string_view bytes, std::string_view step) {
  if (broken_.failed()) co_return broken_;
  auto buffer = asio::buffer(bytes);
  std::tuple<boost::system::error_code, std::size_t> done;
  if (secure_) {
    done = co_await asio::async_write(*tls_, buffer, asio::as_tuple(asio::use_awaitable));
  } else {
    done = co_await asio::async_write(tcp_, buffer, asio::as_tuple(asio::use_awaitable));
  }
  if (auto ec = std::get<0>(done)) co_return Failure(ec, false, step);
  co_return Error();
}

Error Connection::Failure(const boost::system::error_code& ec, bool reading, std::string_view step) {
  // The expired deadline surfaces as Beast's own timeout error, which gets its own wording.
  if (ec == boost::beast::error::timeout) {
    return Break(Error(reading ? fmt::format("smtp: timed out waiting for the {} reply from {}", step, host_)
                               : fmt::format("smtp: timed out sending {} to {}", step, host_)));
  }
  const std::string why = ec == asio::error::eof ? "connection closed by the server" : tls::ErrorText(ec);
  return Break(Error(reading ? fmt::format("smtp: reading the {} reply from {}: {}", step, host_, why)
                             : fmt::format("smtp: sending {} to {}: {}", step, host_, why)));
}

}  // namespace platform::smtp
