// The delivery room: one SMTP session from the mail layer's side
// (session.h), the pool that keeps sessions open and shares them
// (session_pool.h, its places in places.h), the rules for trying a mail
// again (retry_rules.h) and the observer of outcomes. It may use the compose
// and limits rooms and platform/, never the mail package's front.
//
// SessionPool: SMTP sessions kept open and shared between mails.
//
// Sessions are grouped by relay and account (server, port and so TLS mode,
// authorisation identity, user, and a digest of the password: the password
// itself is neither kept nor logged); each group holds at most `sessions`
// of them, machine-wide, whichever thread opened them. A mail takes the
// group's most recently used idle session, or opens one when the group is
// below its bound, or else waits (first come, first served) until a session
// comes back or a place frees up. After the mail's transaction the session
// goes back: at once after a success, after RSET after a failure; a session
// whose RSET fails, or whose connection broke, is closed. A session idle for
// `idle`, or that has carried `mails_per_session` mails, ends with QUIT in
// the background. It keeps its place until its connection is closed, so a
// relay never sees more than `sessions` connections of a group; a relay
// slow to answer QUIT (or that never does) holds up the next mail for at
// most `quit`, after which the connection is closed all the same.
//
// A reused session found dead (the connection failed or closed, or a 421)
// before the end of the mail's data was sent, or whose MAIL was answered
// 421 (no transaction began, even if BDAT LAST went in the same flight),
// is replaced once, by a session opened afresh for that mail; otherwise,
// once the end of data has been sent the mail is never sent again.
//
// Threads: a session belongs to the io_context of the thread that opened it
// (its home), and every operation on its connection runs there: a mail
// taken on another thread hands its transaction to the home executor
// (co_spawn) and waits for the result. The pool's bookkeeping (places.h:
// the states of a session and the rules that bound the connections of an
// account) is shared by all threads under one mutex, never held across a
// wait. Each open session
// has a keeper task on its home that owns its connection and timer, ends
// it when idle too long, and frees its place; when a home io_context is
// destroyed its sessions go with it.
//
// Deliver may be called from any thread running an io_context, concurrently.
#ifndef MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_POOL_H_
#define MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_POOL_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/v1/mail/delivery/session.h"
#include "platform/smtp/client.h"

namespace mail {

class SessionPool {
 public:
  struct Options {
    std::size_t sessions = 8;  // per relay and account; at least 1
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    std::uint32_t mails_per_session = 100;  // at least 1
    // A reused session idle this long is asked for RSET first when its relay
    // offers CHUNKING, which sends MAIL and "BDAT LAST" in one flight: once
    // that is out the mail may never go again, so a session the relay has
    // closed meanwhile must show itself before. Steady traffic never waits.
    std::chrono::steady_clock::duration probe_after = std::chrono::seconds(1);
    // The wait for the reply to QUIT, shorter than the client's command
    // limit: a quitting session's place is free only once it is closed.
    std::chrono::steady_clock::duration quit = std::chrono::seconds(5);
    platform::smtp::ClientOptions client;   // how every session presents itself
    platform::smtp::Limits limits;
  };

  explicit SessionPool(Options options);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;
  // Open sessions are left to their keepers, which end them when idle.
  ~SessionPool();

  // Delivers one mail (envelope sender relay.user, recipients `to`, the
  // message text) over a session of `relay`, with the texts of session.h.
  // With `fresh` (a mail tried again) no idle session is taken: the mail
  // opens one, in a free place or in that of an idle session it ends, once
  // that one is closed.
  // `hooks` (may be null) outlives the call; a mail whose before_mail
  // fails gives its session back unused.
  boost::asio::awaitable<Delivery> Deliver(const Relay& relay, const std::vector<std::string>& to,
                                           const std::string& message, bool fresh,
                                           const MailHooks* hooks) const;
  boost::asio::awaitable<Delivery> Deliver(const Relay& relay, const std::vector<std::string>& to,
                                           const std::string& message) const {
    return Deliver(relay, to, message, false, nullptr);
  }

  // Places taken (sessions opening, busy, idle or quitting) in every
  // group; for tests.
  std::size_t open_sessions() const;

  struct State;  // shared with the keepers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_POOL_H_
