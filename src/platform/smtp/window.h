// A window: several mails' transactions in flight at once on one session
// (RFC 2920 with RFC 3030), their outcomes taken in order.
//
// Push sends a mail's transaction without waiting for the replies to the
// ones before it; Next reads the oldest one's replies and returns its
// outcome, exactly as Client::Send reports it for that mail alone (texts,
// steps, codes, end_sent). A caller keeps the window full by pushing
// whenever Accepts says a mail may join, and taking outcomes in between.
// Nothing reads and writes the connection at once: only Push and Next
// touch it, and one at a time.
//
// On a session whose relay offers PIPELINING and CHUNKING, a mail with one
// recipient goes as MAIL, RCPT and "BDAT <n> LAST" with its chunk in one
// flight, behind the ones already in flight. Every transaction that
// follows another whose outcome is not known yet, or one that failed,
// starts with RSET in the same flight: after a refused BDAT the state of
// the session is unknown, and without RSET a relay may take the next
// mail's recipients and data into the old envelope. A mail with several
// recipients waits for its RCPT replies before its chunk goes (a refused
// recipient must not leave it delivered to the others), and nothing goes
// out behind it meanwhile: it ends the window. With PIPELINING alone every
// mail waits for its DATA reply (354), and the next mail's RSET, MAIL,
// RCPTs and DATA ride in the flight of the previous message's final dot.
// Without PIPELINING, or for a mail whose commands would not fit in one
// flight, the window holds one transaction at a time (Client::Send).
//
// The window is bounded in transactions and in bytes (the bytes of the
// transactions in flight; one transaction always fits), so the replies
// waiting are few and the relay never stalls on them while the client
// writes.
//
// The session ends under a window as it ends under Send (session_lost).
// Replies come in order, so when the relay answers 421 to a command of one
// transaction, or closes the connection while its reply is awaited, it
// took nothing of the transactions behind it: those are reported with
// not_taken, whatever went out of them. A reset or a wait that runs out
// leaves every transaction behind reported as Send reports a missing
// reply.
//
// A relay that answers a pipelined MAIL behind RSET with 503 or 554, or any
// command but DATA with 354, is not following the order of the commands;
// misbehaved() then says so, and the caller should not pipeline to it
// again.
//
// A Window works over its Client, which must outlive it and take no other
// step meanwhile; the recipients and message given to Push must stay valid
// until Next has returned that mail's outcome. After the last outcome the
// session is as Send leaves it: Reset is the caller's after a failure that
// did not lose the session (last_failed()).
#ifndef MAILNOTIFY_PLATFORM_SMTP_WINDOW_H_
#define MAILNOTIFY_PLATFORM_SMTP_WINDOW_H_

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smtp/client.h"

namespace platform::smtp {

class Window {
 public:
  // At most `transactions` (at least 1) in flight, and none joins once
  // those in flight hold `bytes` or more.
  Window(Client& client, std::size_t transactions, std::size_t bytes);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  // Whether a mail with `recipients` recipients may be pushed now: always
  // when the window is empty; never on a session that has ended, nor while
  // the window is full (in transactions or bytes) or ends with a mail that
  // waits for its RCPT replies.
  bool Accepts(std::size_t recipients) const;

  // Sends the mail's transaction, from `from` to `to` (as far as the
  // window lets it go out now; the rest goes as replies come back).
  // Greets first. Call only when Accepts.
  boost::asio::awaitable<void> Push(std::string_view from, const std::vector<std::string>& to,
                                    std::string_view message);

  // The outcome of the oldest mail pushed and not yet returned. Call only
  // when !empty().
  boost::asio::awaitable<Transaction> Next();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool misbehaved() const { return misbehaved_; }
  // The last outcome returned was a failure on a session still open.
  bool last_failed() const { return dirty_; }

 private:
  struct Entry;
  enum class Mode { kAlone, kData, kChunk };

  Mode ModeFor(std::size_t recipients) const;
  // Writes, in one flight after `prefix` (the tail of `owner`, or none), the
  // heads of the entries not yet written, up to the first that waits.
  boost::asio::awaitable<void> Flush(std::string prefix, Entry* owner);
  boost::asio::awaitable<void> ReadHead(Entry& e);
  // A transaction that cannot be pipelined, on an empty window: as Send.
  boost::asio::awaitable<void> Alone(Entry& e, std::string_view from, const std::vector<std::string>& to,
                                     std::string_view message);
  void Ended(const Error& cause);

  Client& client_;
  const std::size_t max_transactions_;
  const std::size_t max_bytes_;
  std::deque<std::unique_ptr<Entry>> entries_;
  std::size_t bytes_ = 0;
  bool dirty_ = false;
  bool misbehaved_ = false;
  // The relay ended the session in answer to one transaction: the ones
  // behind it were not taken. Its failure, as they report it.
  bool peer_ended_ = false;
  Error peer_end_;
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_WINDOW_H_
