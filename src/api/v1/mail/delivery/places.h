// Places: the session pool's bookkeeping, as one state machine. Nothing
// here waits or speaks SMTP; the pool (session_pool.cpp) does that and
// moves its sessions only through the transitions below, each called with
// the pool's mutex held.
//
// A group (one relay and account) has `bound` places. A place is taken by
// a mail that opens a session in it (opening), and passes to that session;
// a session then is, in turn:
//
//   leased    carrying one mail, which alone may move it on;
//   idle      on its group's idle list, most recently used last;
//   quitting  ending with QUIT, its reply awaited for a bounded time; only
//             its keeper touches it;
//   closed    its connection closed; nobody touches it again.
//
//   opening  --Opened-->  leased   --Back-->  idle | leased (to a waiter)
//   idle     --Take-->    leased
//   leased, idle --Quit--> quitting --Closed--> closed
//   leased   --Closed-->  closed (the connection broke, or RSET failed)
//
// Invariants, which together bound what a relay sees:
//   - taken(g) counts the places of g held by an opening mail or by a
//     session not yet closed; it never exceeds `bound`, so neither do the
//     connections of g, a quitting session's included.
//   - A session holds its place from Opened until it is closed: the place
//     is free only once its connection is, never while QUIT is on its way.
//   - A place given up goes straight to the group's first waiter when
//     there is one (taken(g) stays); else taken(g) shrinks by one.
//   - A mail whose session died under it may keep the place (Closed with
//     `keep_place`) to open a fresh session in it: the count does not move.
//   - A waiter is handed exactly one thing, a session or a place, and is
//     woken once; a waiter for a fresh session is never handed an idle
//     one: a session quits for it, and it waits for the next place freed.
//   - A group with no place taken, no idle session and no waiter is
//     dropped; a session touches its group only while it holds its place.
#ifndef MAILNOTIFY_API_V1_MAIL_DELIVERY_PLACES_H_
#define MAILNOTIFY_API_V1_MAIL_DELIVERY_PLACES_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/smtp/client.h"

namespace mail::session_pool {

using Clock = std::chrono::steady_clock;

struct Group;

// One open session. `group` and `home` are fixed before the session is
// shared; the fields marked "home" are touched only by tasks on the home
// executor; `stage`, `holds_place` and `idle_since` only by Places.
struct Session {
  enum class Stage { kLeased, kIdle, kQuitting, kClosed };

  Session(Group* g, boost::asio::any_io_executor h) : group(g), home(std::move(h)) {}

  Group* const group;
  const boost::asio::any_io_executor home;
  std::optional<platform::smtp::Client> client;  // home: owned through the keeper
  boost::asio::steady_timer* timer = nullptr;    // home: the keeper's, while it waits
  std::uint32_t mails = 0;                       // home: transactions carried
  Clock::time_point last_used;                   // home: the end of its last transaction

  Stage stage = Stage::kLeased;
  bool holds_place = true;  // counted in its group's taken places
  Clock::time_point idle_since;
};

// A mail waiting for a session of its group. Lives in the waiting task's
// frame; the timer, on the waiter's executor, is cancelled there to wake it.
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::steady_timer* timer = nullptr;
  bool fresh = false;                // wants a new session, not an idle one
  // Fresh, and a session quits for it: it waits for the next place freed,
  // and no other session is ended for it.
  bool promised = false;
  // What it was handed, once woken.
  std::shared_ptr<Session> session;
  bool place = false;
  bool woken = false;
};

struct Group {
  std::string key;
  std::size_t taken = 0;  // see the invariants above
  std::vector<std::shared_ptr<Session>> idle;  // most recently used last
  std::deque<Waiter*> waiters;
};

// What Take hands a mail at once: an idle session (reused), a place, or
// neither, and then the mail waits.
struct Grant {
  std::shared_ptr<Session> session;
  bool place = false;
};

class Places {
 public:
  explicit Places(std::size_t bound) : bound_(bound) {}

  Group& GroupOf(const std::string& key);

  // The group's most recently used idle session (idle -> leased), unless
  // the waiter wants a fresh one; else a free place (-> opening); else
  // nothing, and `w` is queued until it is woken (for a fresh one, the
  // least recently used idle session quits to free its place).
  Grant Take(Group& g, Waiter* w);
  // A queued mail that goes away: out of the queue, or what it was handed
  // passes on.
  void Leave(Group& g, Waiter* w);

  // opening -> leased: a session opened in a place the mail held.
  std::shared_ptr<Session> Opened(Group& g, boost::asio::any_io_executor home);
  // leased -> idle, or straight to the first waiter (leased). For a waiter
  // that wants a fresh session this one quits instead.
  void Back(std::shared_ptr<Session> s);
  // leased or idle -> quitting; its keeper is told.
  void Quit(const std::shared_ptr<Session>& s);
  // -> closed, once its connection is: its place is free. With
  // `keep_place` the place passes to the mail that held the session, to
  // open a fresh one in.
  void Closed(Session& s, bool keep_place);
  // A place held by a mail and not used (its session did not open, or the
  // mail went away) is given up.
  void FreePlace(Group& g);
  // The keeper's check: a session idle for `idle` quits (true).
  bool QuitIfIdleFor(Session& s, Clock::duration idle);

  // Places taken in every group.
  std::size_t taken() const { return taken_; }

 private:
  void Wake(Waiter* w);
  void DropIfUnused(Group& g);

  const std::size_t bound_;
  std::unordered_map<std::string, std::unique_ptr<Group>> groups_;
  std::size_t taken_ = 0;
};

}  // namespace mail::session_pool

#endif  // MAILNOTIFY_API_V1_MAIL_DELIVERY_PLACES_H_
